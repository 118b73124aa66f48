// The one harness of the C++ tests that start processes: everything that
// starts and stops display servers and programs, for end_to_end_test.cc and
// sweep_end_to_end_test.cc (the Python scripts' counterpart is harness.py).
//
// - The process seam: owned descriptors and pipes, spawning with argv and
//   envp, waiting with a deadline, ending with a signal and a grace period.
// - The environments of the children: the caller's, or the caller's without
//   its display and SDL variables, with the settings of one server on top.
// - The servers: a private Xvfb whose display number the server chooses
//   (-displayfd), and Weston nested in an X server or headless, each with a
//   private XDG_RUNTIME_DIR.
// - HTTP servers on loopback (Prometheus, its Pushgateway), each told a
//   free port, and one HTTP exchange with them through Boost.Beast.
// - The program runs: one whose standard output is read line by line as it
//   comes (with the faults of its standard output and error that the tests
//   set up), and one whose standard output and error are read side by side
//   to their end.
//
// Failures to start or set up are reported to GoogleTest (ADD_FAILURE) or
// returned as a message (`failure()`), never thrown; every wait has a
// deadline.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

using Clock = std::chrono::steady_clock;

/// The screen of every private Xvfb: screen 0 of kScreenWidth x kScreenHeight x 24.
inline constexpr int kScreenWidth = 1280;
inline constexpr int kScreenHeight = 1024;

// --- The process seam ------------------------------------------------------------

/// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  /// Takes ownership of `fd` (-1 for none).
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  /// The descriptor; -1 when none is held.
  int get() const { return fd_; }
  /// Closes the descriptor held, if any.
  void reset();

 private:
  int fd_ = -1;
};

/// The two ends of a pipe.
struct Pipe {
  Fd read;
  Fd write;
};

/// A pipe with both ends close-on-exec, so that no child inherits an end it was not given.
Pipe makePipe();

/// Waits for `fd` to become readable (or hung up); false at the deadline.
bool waitReadable(int fd, Clock::time_point deadline);

/// Everything `fd` delivers until end of stream; stops early at the deadline.
std::string readToEnd(int fd, Clock::time_point deadline);

/// Where a child's descriptor comes from: a descriptor of ours, or a file.
struct Redirect {
  int childFd;
  int parentFd = -1;
  const char* path = nullptr;  ///< opened write-only when set
  int openFlags = O_WRONLY;
  bool close = false;  ///< closes childFd in the child instead
};

/// Starts `args` (args[0] on PATH) in `environment` as `redirects` say, SIGPIPE/INT/TERM at default; -1 if not.
pid_t spawnProcess(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                   const std::vector<Redirect>& redirects);

/// How and when a child ended.
struct ExitRecord {
  int waitStatus;
  Clock::time_point at;
};

/// Reaps `pid` once it has ended, noting when (to within 2 ms); nullopt if it still runs at the deadline.
std::optional<ExitRecord> waitForExit(pid_t pid, Clock::time_point deadline);

/// Ends a child that is still running: `signal` first, SIGKILL if it lingers past `grace`; nothing for pid <= 0.
void endProcess(pid_t pid, int signal, std::chrono::milliseconds grace);

/// A wait status in words: "exit status N", "killed by signal N" or "wait status N".
std::string describeWaitStatus(int status);

/// Where each thread of the running process `pid` waits: gdb's backtrace of
/// every thread, for a failure that a program hung; a line saying why not
/// when gdb is missing or cannot attach. Takes at most about 30 s.
std::string threadStacksOf(pid_t pid);

/// A new folder of the test's own (mode 0700) under $TMPDIR or /tmp, removed with all it holds on destruction.
class ScratchFolder {
 public:
  ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();

  /// The folder; empty if it could not be made (a test failure then).
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// --- The children's environments ---------------------------------------------------

/// This process's environment, as "NAME=value" entries.
std::vector<std::string> inheritedEnvironment();

/// `environment` with `settings` ("NAME=value") added, replacing entries of the same names.
std::vector<std::string> withSettings(std::vector<std::string> environment, const std::vector<std::string>& settings);

/// This process's environment less DISPLAY, WAYLAND_DISPLAY, XDG_RUNTIME_DIR and SDL_*, `settings` on top.
std::vector<std::string> sdlEnvironment(std::vector<std::string> settings);

/// The environment of a program on the X server `display`, through SDL's X11 driver.
std::vector<std::string> childEnvironment(const std::string& display);

// --- The servers -------------------------------------------------------------------

/// A private Xvfb (no TCP listener, no reset when its last client leaves), its display number chosen by the
/// server (-displayfd); ended on destruction.
class Xvfb {
 public:
  /// Starts it and waits (20 s at most) until it accepts connections; check `failure()` before use.
  Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() { stop(); }

  /// Its display name, such as ":1".
  const std::string& display() const { return display_; }
  /// Its pid; -1 once it is stopped or when it did not start.
  pid_t pid() const { return pid_; }
  /// Why Xvfb is not running; empty once it is.
  const std::string& failure() const { return failure_; }
  /// Shuts it down as its administrator would (SIGTERM, SIGKILL after 5 s); its clients lose their connection.
  void stop();

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string failure_;
};

/// Weston (pixman, no weston.ini, no idle blanking) with a private XDG_RUNTIME_DIR; ended on destruction.
class Weston {
 public:
  /// The name of its socket in its XDG_RUNTIME_DIR.
  static constexpr const char* kSocketName = "wayland-pollmeter";

  /// Nested in the X server `display`, headless when empty; waits 20 s at most for its socket; see `failure()`.
  explicit Weston(const std::string& display);
  Weston(const Weston&) = delete;
  Weston& operator=(const Weston&) = delete;
  ~Weston() { stop(); }

  /// Why Weston is not running; empty once it is.
  const std::string& failure() const { return failure_; }
  /// Its pid; -1 once it is stopped or when it did not start.
  pid_t pid() const { return pid_; }
  /// Ends Weston as its user would (SIGTERM, SIGKILL after 5 s): its clients lose the connection.
  void stop();
  /// The environment of a program on this compositor, through SDL's Wayland driver and nothing else.
  std::vector<std::string> programEnvironment() const;

 private:
  ScratchFolder runtimeFolder_;
  pid_t pid_ = -1;
  std::string failure_;
};

// --- HTTP servers on loopback -----------------------------------------------------

/// A TCP port of 127.0.0.1 that was free as this returned (bound, then let
/// go): for a server that must be told its port.
unsigned short freeLoopbackPort();

/// What one HTTP exchange gave.
struct HttpResponse {
  int status = 0;        ///< 0 when no response came
  std::string body;
  std::string failure;   ///< why no response came; empty when one did
};

/// One HTTP/1.1 request to 127.0.0.1:`port`, its response read whole, all
/// within `timeout`.
HttpResponse httpExchange(unsigned short port, const std::string& method, const std::string& target,
                          const std::string& body = "",
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

/// A server started as `args` (args[0] on PATH) that answers HTTP on
/// 127.0.0.1:`port`; its standard output and error go to `log`. Ended on
/// destruction.
class HttpServer {
 public:
  /// Starts it and waits (30 s at most) until GET `readyTarget` answers 200; check `failure()` before use.
  HttpServer(const std::vector<std::string>& args, unsigned short port, const std::string& readyTarget,
             const std::filesystem::path& log);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer() { stop(); }

  unsigned short port() const { return port_; }
  /// Why it is not serving, with its log; empty once it is.
  const std::string& failure() const { return failure_; }
  /// Ends it as its administrator would (SIGTERM, SIGKILL after 5 s).
  void stop();

 private:
  pid_t pid_ = -1;
  unsigned short port_;
  std::string failure_;
};

// --- The program runs --------------------------------------------------------------

/// Where a program's standard output goes.
enum class Sink {
  Pipe,         ///< a pipe the test reads
  NonBlocking,  ///< the same, set non-blocking as a shared terminal may be; see fillOutput()
  DevFull,      ///< /dev/full: every write fails with ENOSPC
  ReaderGone,   ///< a pipe whose read end is closed before the program starts
  Closed,       ///< no standard output at all: descriptor 1 is closed
};

/// The line a test writes into a pipe to fill it; no report line looks so.
inline constexpr std::string_view kFiller = "~\n";

/// Sets the file behind `fd` non-blocking and writes kFiller into it until full; returns the number written.
std::size_t fillNonBlocking(int fd);

/// A line of a program's standard output.
struct Line {
  std::string text;  ///< line end included
  Clock::time_point arrival;
};

/// One running program whose standard output is read line by line; killed and reaped on destruction if still running.
class ProgramRun {
 public:
  /// Starts `path` on the X server `display`; `fullErrors`: standard error a non-blocking pipe, full at the start.
  ProgramRun(const std::string& path, Sink sink, const std::string& display, bool fullErrors = false)
      : ProgramRun(path, sink, childEnvironment(display), fullErrors) {}
  /// Starts `path` with `environment`, standard input /dev/null, standard output as `sink` says.
  ProgramRun(const std::string& path, Sink sink, const std::vector<std::string>& environment,
             bool fullErrors = false);
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  ~ProgramRun();

  /// The program's pid; -1 if it did not start.
  pid_t pid() const { return pid_; }
  /// When it was started.
  Clock::time_point startedAt() const { return startedAt_; }

  /// The next whole line of standard output and when it was read; nullopt at its end or at the deadline.
  std::optional<Line> nextLine(Clock::time_point deadline);
  /// Whether standard output has reached its end.
  bool outputEnded() const { return outputEnded_; }

  /// Sink::NonBlocking: fills the pipe of standard output, non-blocking, so that the next write finds it full.
  void fillOutput();
  /// How many fillers stood in a full standard error before the start.
  std::size_t errorFillers() const { return errorFillers_; }

  /// Standard error up to its end, which comes when the program has exited; a later call returns the same text.
  std::string errorOutput(Clock::time_point deadline);

  /// The exit, reaped once; later calls return the same record.
  std::optional<ExitRecord> waitExit(Clock::time_point deadline);

 private:
  pid_t pid_ = -1;
  Clock::time_point startedAt_;
  Fd stdout_;
  Fd stderr_;
  Fd stdoutWrite_;  ///< the test's own write end, for Sink::NonBlocking
  std::size_t errorFillers_ = 0;
  std::string partial_;
  std::string errors_;
  std::deque<Line> ready_;
  bool outputEnded_ = false;
  std::optional<ExitRecord> exit_;
};

/// What a PipedRun left: its exit status and all it wrote.
struct Finished {
  int status = -1;  ///< exit status; -1 when it did not exit (a signal, or the timeout)
  std::string out;
  std::string err;
};

/// One running program, its standard output and error read side by side; killed and reaped on destruction.
class PipedRun {
 public:
  /// Starts `args` (args[0] on PATH) in this process's environment with `settings` on top, stdin /dev/null.
  PipedRun(const std::vector<std::string>& args, const std::vector<std::string>& settings);
  PipedRun(const PipedRun&) = delete;
  PipedRun& operator=(const PipedRun&) = delete;
  ~PipedRun();

  /// The program's pid; -1 if it did not start.
  pid_t pid() const { return pid_; }
  /// Reads until standard error holds `text`; false at the deadline or at the end of both streams.
  bool waitForError(const std::string& text, Clock::time_point deadline);
  /// Reads both streams to their end and reaps the program; kills it if they are still open after `timeout`.
  Finished finish(std::chrono::milliseconds timeout);

 private:
  /// Reads what either stream has by the deadline; false once both have ended.
  bool readSome(Clock::time_point deadline);

  pid_t pid_ = -1;
  Fd out_;
  Fd err_;
  Finished finished_;
};

}  // namespace harness
