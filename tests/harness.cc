// The one harness of the C++ tests that start processes; see harness.h.
#include "harness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace harness {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

/// How long a server may take to come up: Xvfb to report its number, Weston to open its socket.
constexpr seconds kServerStartUp{20};
/// How long a server or program has between SIGTERM (or SIGKILL) and SIGKILL.
constexpr seconds kGrace{5};

// Rounds up, so that 0.3 ms left becomes 1 and not 0, with which poll would return at once and its
// caller would give up early. A deadline already past gives 0, and one wait is capped at 60,000
// ms, which also keeps the value within int.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, 60'000));
}

/// Reads `fd` up to the first line end, which Xvfb's -displayfd writes once it accepts connections
/// and then keeps the descriptor open: not to the end of stream.
std::string readFirstLine(int fd, Clock::time_point deadline) {
  std::string reply;
  // One deadline covers all the reads, so a server that writes its line in pieces gets no extra
  // time.
  while (reply.find('\n') == std::string::npos && waitReadable(fd, deadline)) {
    std::array<char, 64> buffer{};
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    // End of stream and a read error both end the loop with what has arrived; the caller must
    // check that the line is complete.
    if (got <= 0) break;
    reply.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return reply;
}

/// The strings of `entries` followed by a null pointer, as posix_spawn takes argv and envp.
std::vector<char*> nullTerminated(const std::vector<std::string>& entries) {
  // The extra slot keeps its nullptr and ends the list. The other pointers borrow from `entries`,
  // which must stay alive and unchanged while they are in use.
  std::vector<char*> pointers(entries.size() + 1, nullptr);
  std::transform(entries.begin(), entries.end(), pointers.begin(),
                 [](const std::string& entry) { return const_cast<char*>(entry.c_str()); });
  return pointers;
}

/// Standard input from /dev/null, standard output and error to it.
const std::vector<Redirect> kQuiet{{0, -1, "/dev/null", O_RDONLY}, {1, -1, "/dev/null", O_WRONLY},
                                   {2, -1, "/dev/null", O_WRONLY}};

}  // namespace

// --- The process seam ------------------------------------------------------------

void Fd::reset() {
  // Setting the field to -1 makes a second reset do nothing; otherwise it could close a descriptor
  // that has since been given the same number.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Both ends close on exec, so a child keeps only the copies its redirects make. A write end leaked
// into some other child would keep the reader from seeing the end of the stream. If pipe2 fails,
// the test is marked as failed and both ends are -1.
Pipe makePipe() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
  return {Fd(ends[0]), Fd(ends[1])};
}

// The time left is worked out anew each round, so interrupting signals do not lengthen the wait.
// True can also mean a hang-up or an error on the descriptor, which the caller's next read then
// reports.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, remainingMs(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Returns whatever was read by the end of the stream, the deadline or an error, and does not say
// which of them ended it.
std::string readToEnd(int fd, Clock::time_point deadline) {
  std::string text;
  std::array<char, 4096> buffer{};
  while (waitReadable(fd, deadline)) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return text;
}

// Starts args[0], so `args` must not be empty. On failure it marks the test as failed and returns
// -1, which endProcess accepts and ignores.
pid_t spawnProcess(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                   const std::vector<Redirect>& redirects) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries out the actions in list order. In each redirect, `close` goes before a path,
  // and a path before a parent descriptor.
  for (const Redirect& redirect : redirects) {
    if (redirect.close)
      posix_spawn_file_actions_addclose(&actions, redirect.childFd);
    else if (redirect.path != nullptr)
      posix_spawn_file_actions_addopen(&actions, redirect.childFd, redirect.path, redirect.openFlags, 0);
    else
      posix_spawn_file_actions_adddup2(&actions, redirect.parentFd, redirect.childFd);
  }

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // SIGPIPE at its default makes a program that did not ignore it die of the
  // signal instead of reporting the failed write.
  sigaddset(&defaults, SIGPIPE);
  // SDL turns SIGINT and SIGTERM into SDL_QUIT only where they are not ignored.
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The signal mask survives exec: a SIGTERM blocked in the calling thread would stay blocked in
  // the child, and endProcess would have to fall back on SIGKILL.
  sigset_t noneBlocked;
  sigemptyset(&noneBlocked);
  posix_spawnattr_setsigmask(&attributes, &noneBlocked);
  // The two sets above take effect only because their flags are named here.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv = nullTerminated(args);
  std::vector<char*> envp = nullTerminated(environment);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself instead of setting errno, and looks for a name
  // without a slash on PATH.
  const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(error);
    return -1;
  }
  return pid;
}

// waitpid has no timeout, so this asks every 2 ms, and the recorded time can trail the real exit
// by about that much. It asks once before looking at the clock, so a deadline of Clock::now()
// makes a single check that does not wait. A returned record means the child is reaped and its pid
// must not be used again.
std::optional<ExitRecord> waitForExit(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return ExitRecord{status, Clock::now()};
    if (reaped < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

void endProcess(pid_t pid, int signal, milliseconds grace) {
  // kill takes 0 as the caller's whole process group and -1 as every process it may signal, so the
  // -1 of a failed start must not get through.
  if (pid <= 0) return;
  ::kill(pid, signal);
  if (waitForExit(pid, Clock::now() + grace)) return;
  ::kill(pid, SIGKILL);
  // SIGKILL cannot be caught, but the child still has to be reaped, or it would remain as a
  // zombie.
  waitForExit(pid, Clock::now() + seconds(10));
}

// Takes the raw status from waitpid, not an exit code: on Linux 256 reads as "exit status 1" and 9
// as "killed by signal 9".
std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

std::string threadStacksOf(pid_t pid) {
  Pipe output = makePipe();
  const pid_t gdb = spawnProcess({"gdb", "-batch", "-nx", "-p", std::to_string(pid), "-ex", "thread apply all bt"},
                                 inheritedEnvironment(),
                                 {{0, -1, "/dev/null", O_RDONLY}, {1, output.write.get()}, {2, output.write.get()}});
  // While this process holds a write end, readToEnd cannot see the end of gdb's output and would
  // wait out its 30 seconds.
  output.write.reset();
  if (gdb <= 0) return "(no gdb on PATH to show the threads of " + std::to_string(pid) + ")";
  const std::string stacks = readToEnd(output.read.get(), Clock::now() + seconds(30));
  // Reaps gdb if it has finished, and stops it if it still hangs after the read.
  endProcess(gdb, SIGTERM, seconds(2));
  // gdb's own chatter before the first thread is left out.
  const std::size_t first = stacks.find("\nThread ");
  // The match begins with a line break, so the first thread starts on a line of its own after the
  // colon. With no thread found, all of gdb's output is returned, as it may say why.
  return first == std::string::npos ? "gdb: " + stacks : "threads of " + std::to_string(pid) + ":" + stacks.substr(first);
}

ScratchFolder::ScratchFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pollmeter-test.XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own buffer.
  // `path_` is set only on success.
  if (::mkdtemp(pattern.data()) == nullptr)
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
  else
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // An empty path means that no folder was made. The error code overload reports a failed removal
  // without throwing, which a destructor must not do.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// --- The children's environments ---------------------------------------------------

std::vector<std::string> inheritedEnvironment() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  return environment;
}

std::vector<std::string> withSettings(std::vector<std::string> environment, const std::vector<std::string>& settings) {
  for (const std::string& setting : settings) {
    // The name keeps its "=", so that setting PATH does not also remove PATH_EXTRA. Each setting
    // must therefore contain "=": without it npos + 1 wraps to 0, and the empty name matches every
    // entry.
    const std::string name = setting.substr(0, setting.find('=') + 1);
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(name); });
    environment.push_back(setting);
  }
  return environment;
}

// Drops the inherited display variables and every SDL_ variable before adding `settings`, so the
// desktop or shell that runs the tests cannot steer the program under test.
std::vector<std::string> sdlEnvironment(std::vector<std::string> settings) {
  std::vector<std::string> environment;
  for (std::string& entry : inheritedEnvironment()) {
    const std::string_view text(entry);
    const std::string_view name = text.substr(0, text.find('=') + 1);
    const bool replaced = std::any_of(settings.begin(), settings.end(),
                                      [&](const std::string& setting) { return setting.starts_with(name); });
    if (replaced || name == "DISPLAY=" || name == "WAYLAND_DISPLAY=" || name == "XDG_RUNTIME_DIR=" ||
        text.starts_with("SDL_"))
      continue;
    // `text` and `name` look into `entry`, so it may be moved away only after their last use.
    environment.push_back(std::move(entry));
  }
  std::move(settings.begin(), settings.end(), std::back_inserter(environment));
  return environment;
}

std::vector<std::string> childEnvironment(const std::string& display) {
  return sdlEnvironment({"DISPLAY=" + display, "SDL_VIDEODRIVER=x11"});
}

// --- The servers -------------------------------------------------------------------

Xvfb::Xvfb() {
  Pipe displayNumber = makePipe();
  constexpr int kDisplayFd = 3;
  std::vector<Redirect> redirects = kQuiet;
  redirects.push_back({kDisplayFd, displayNumber.write.get()});
  // -noreset: by default the server resets when its last client leaves,
  // and a client that connects during the reset is refused; the programs
  // under test connect one after another (the sweep's SDL check, then its
  // XTest connection), and on a loaded machine the reset is slow enough to
  // meet the next one (2 in 400 back-to-back connections at load 40). A
  // desktop's server has its session's clients and never resets either.
  pid_ = spawnProcess({"Xvfb", "-displayfd", std::to_string(kDisplayFd), "-screen", "0",
                       std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24", "-nolisten", "tcp",
                       "-noreset"},
                      inheritedEnvironment(), redirects);
  // With this copy closed, an Xvfb that dies at start ends the stream at once, and readFirstLine
  // does not wait out the whole start-up time.
  displayNumber.write.reset();
  const std::string reply =
      pid_ > 0 ? readFirstLine(displayNumber.read.get(), Clock::now() + kServerStartUp) : std::string();
  // The line end is required because digits alone could be the first part of a longer number.
  // "99\n" passes and becomes ":99" below.
  if (!std::regex_match(reply, std::regex("[0-9]+\n"))) {
    failure_ = "Xvfb did not report a display number (is Xvfb on PATH?); got \"" + reply + "\"";
    stop();
    return;
  }
  display_ = ":" + reply.substr(0, reply.size() - 1);
}

// Clearing the pid makes a second stop harmless, as endProcess ignores -1.
void Xvfb::stop() {
  endProcess(pid_, SIGTERM, kGrace);
  pid_ = -1;
}

unsigned short freeLoopbackPort() {
  boost::asio::io_context context;
  // Port 0 lets the system choose a free port. The acceptor gives it up on return, so the number
  // is free at that moment but not reserved.
  boost::asio::ip::tcp::acceptor acceptor(
      context, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

HttpResponse httpExchange(unsigned short port, const std::string& method, const std::string& target,
                          const std::string& body, std::chrono::milliseconds timeout) {
  namespace http = boost::beast::http;
  HttpResponse result;
  boost::asio::io_context context;
  boost::beast::tcp_stream stream(context);
  stream.expires_after(timeout);
  // Failures are collected here instead of thrown; each later step runs only if those before it
  // succeeded, and the first error ends up in `failure`.
  boost::beast::error_code failed;
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), failed);
  http::request<http::string_body> request(http::string_to_verb(method), target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!body.empty()) request.set(http::field::content_type, "text/plain; version=0.0.4");
  request.body() = body;
  // Derives Content-Length from the body, so it must come after the body is set.
  request.prepare_payload();
  if (!failed) (void)http::write(stream, request, failed);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  if (!failed) (void)http::read(stream, buffer, response, failed);
  if (failed) {
    result.failure = method + " http://127.0.0.1:" + std::to_string(port) + target + ": " + failed.message();
    return result;
  }
  result.status = static_cast<int>(response.result_int());
  result.body = std::move(response.body());
  return result;
}

HttpServer::HttpServer(const std::vector<std::string>& args, unsigned short port, const std::string& readyTarget,
                       const std::filesystem::path& log)
    : port_(port) {
  const std::string logPath = log.string();
  // Creates the log as well as emptying it: the redirects below open it without O_CREAT and would
  // fail on a missing file.
  std::ofstream(log, std::ios::trunc).flush();
  // Each stream opens the log for appending, so that neither overwrites the other.
  pid_ = spawnProcess(args, inheritedEnvironment(),
                      {{0, -1, "/dev/null", O_RDONLY},
                       {1, -1, logPath.c_str(), O_WRONLY | O_APPEND},
                       {2, -1, logPath.c_str(), O_WRONLY | O_APPEND}});
  const auto deadline = Clock::now() + seconds(30);
  for (;;) {
    // Only status 200 counts as ready; a refused connection or another status means another try.
    if (pid_ > 0 && httpExchange(port, "GET", readyTarget, "", milliseconds(1000)).status == 200) return;
    if (pid_ <= 0 || waitForExit(pid_, Clock::now()) || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(200));
  }
  std::ifstream text(log);
  failure_ = args.front() + " did not answer GET " + readyTarget + " on port " + std::to_string(port) +
             " (is it installed?); its log:\n" + std::string(std::istreambuf_iterator<char>(text), {});
  stop();
}

void HttpServer::stop() {
  endProcess(pid_, SIGTERM, kGrace);
  pid_ = -1;
}

Weston::Weston(const std::string& display) {
  const std::filesystem::path log = runtimeFolder_.path() / "weston.log";
  std::vector<std::string> arguments{"weston", "--use-pixman", "--no-config", "--idle-time=0",
                                     "--width=1024", "--height=768", std::string("--socket=") + kSocketName,
                                     "--log=" + log.string()};
  // sdlEnvironment removes any inherited DISPLAY, so Weston sees an X server only if one is named
  // here.
  std::vector<std::string> settings{"XDG_RUNTIME_DIR=" + runtimeFolder_.path().string()};
  if (display.empty()) {
    arguments.emplace_back("--backend=headless-backend.so");
  } else {
    arguments.emplace_back("--backend=x11-backend.so");
    settings.push_back("DISPLAY=" + display);
  }
  pid_ = spawnProcess(arguments, sdlEnvironment(settings), kQuiet);
  if (pid_ <= 0) {
    failure_ = "cannot start weston (is it on PATH?)";
    return;
  }
  // A client that connects before Weston runs its loop waits for it, so the
  // socket is enough to go on.
  const std::filesystem::path socket = runtimeFolder_.path() / kSocketName;
  const auto deadline = Clock::now() + kServerStartUp;
  while (!std::filesystem::exists(socket)) {
    if (waitForExit(pid_, Clock::now()) || Clock::now() >= deadline) {
      pid_ = -1;
      std::ifstream text(log);
      failure_ = "Weston did not open " + socket.string() + "; its log:\n" +
                 std::string(std::istreambuf_iterator<char>(text), {});
      return;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
}

void Weston::stop() {
  endProcess(pid_, SIGTERM, kGrace);
  pid_ = -1;
}

std::vector<std::string> Weston::programEnvironment() const {
  // The socket is given by name alone, which Wayland clients look up in XDG_RUNTIME_DIR, so the
  // two settings must go together.
  return sdlEnvironment({std::string("WAYLAND_DISPLAY=") + kSocketName,
                         "XDG_RUNTIME_DIR=" + runtimeFolder_.path().string(), "SDL_VIDEODRIVER=wayland"});
}

// --- The program runs --------------------------------------------------------------

std::size_t fillNonBlocking(int fd) {
  // O_NONBLOCK belongs to the open pipe end, not to the descriptor number, so a child that gets a
  // copy of `fd` has non-blocking writes too.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
    ADD_FAILURE() << "fcntl: " << std::strerror(errno);
  std::size_t fillers = 0;
  for (;;) {
    const ssize_t put = ::write(fd, kFiller.data(), kFiller.size());
    if (put == static_cast<ssize_t>(kFiller.size())) {
      ++fillers;
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno != EAGAIN) ADD_FAILURE() << "filling a pipe: " << std::strerror(errno);
    // Reached when a write is cut short or refused with EAGAIN, both signs of a full pipe. Only
    // whole fillers are counted.
    return fillers;
  }
}

ProgramRun::ProgramRun(const std::string& path, Sink sink, const std::vector<std::string>& environment,
                       bool fullErrors) {
  Pipe errors = makePipe();
  // Must come before the start, so that the program's very first error message already meets a
  // full pipe.
  if (fullErrors) errorFillers_ = fillNonBlocking(errors.write.get());
  Pipe output;
  std::vector<Redirect> redirects{{0, -1, "/dev/null", O_RDONLY}, {2, errors.write.get()}};
  switch (sink) {
    case Sink::Pipe:
    case Sink::NonBlocking:
      output = makePipe();
      redirects.push_back({1, output.write.get()});
      break;
    case Sink::DevFull:
      // Every write to /dev/full fails with ENOSPC, as on a full disk.
      redirects.push_back({1, -1, "/dev/full", O_WRONLY});
      break;
    case Sink::ReaderGone:
      output = makePipe();
      // Closed before the start, so that even the first write finds no reader.
      output.read.reset();
      redirects.push_back({1, output.write.get()});
      break;
    case Sink::Closed:
      redirects.push_back({1, -1, nullptr, 0, true});
      break;
  }
  // Taken before the spawn, so times measured from it include the program's start.
  startedAt_ = Clock::now();
  pid_ = spawnProcess({path}, environment, redirects);
  stdout_ = std::move(output.read);
  stderr_ = std::move(errors.read);
  // fillOutput needs this end. While it is held, nextLine cannot see the end of the stream, even
  // after the program exits.
  if (sink == Sink::NonBlocking) stdoutWrite_ = std::move(output.write);
}

ProgramRun::~ProgramRun() {
  // A recorded exit means the pid is already reaped and may belong to another process by now.
  if (!exit_) endProcess(pid_, SIGKILL, kGrace);
}

// Returns nothing both at the deadline and at the end of the output; text of an unfinished line
// stays in `partial_` for the next call.
std::optional<Line> ProgramRun::nextLine(Clock::time_point deadline) {
  while (ready_.empty() && !outputEnded_) {
    if (!waitReadable(stdout_.get(), deadline)) return std::nullopt;
    std::array<char, 4096> buffer{};
    const ssize_t got = ::read(stdout_.get(), buffer.data(), buffer.size());
    const Clock::time_point arrival = Clock::now();
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      outputEnded_ = true;
      // Last text without a line end is still handed out as a line, recognisable by its missing
      // "\n".
      if (!partial_.empty()) ready_.push_back({std::exchange(partial_, {}), arrival});
      break;
    }
    partial_.append(buffer.data(), static_cast<std::size_t>(got));
    // One read may finish several lines, which then share one arrival time. With "ab" held over,
    // reading "c\nd\ne" queues "abc\n" and "d\n" and keeps "e".
    for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
      ready_.push_back({partial_.substr(0, end + 1), arrival});
      partial_.erase(0, end + 1);
    }
  }
  if (ready_.empty()) return std::nullopt;
  Line line = std::move(ready_.front());
  ready_.pop_front();
  return line;
}

void ProgramRun::fillOutput() { fillNonBlocking(stdoutWrite_.get()); }

std::string ProgramRun::errorOutput(Clock::time_point deadline) {
  // Adds to what earlier calls read, so each call returns all the error output so far.
  errors_ += readToEnd(stderr_.get(), deadline);
  return errors_;
}

std::optional<ExitRecord> ProgramRun::waitExit(Clock::time_point deadline) {
  // A child can be reaped only once, so the record is kept for later calls and for the destructor.
  if (!exit_) exit_ = waitForExit(pid_, deadline);
  return exit_;
}

PipedRun::PipedRun(const std::vector<std::string>& args, const std::vector<std::string>& settings) {
  Pipe out = makePipe();
  Pipe err = makePipe();
  pid_ = spawnProcess(args, withSettings(inheritedEnvironment(), settings),
                      {{0, -1, "/dev/null", O_RDONLY}, {1, out.write.get()}, {2, err.write.get()}});
  out_ = std::move(out.read);
  err_ = std::move(err.read);
}

PipedRun::~PipedRun() { endProcess(pid_, SIGKILL, kGrace); }

bool PipedRun::waitForError(const std::string& text, Clock::time_point deadline) {
  // Searches everything collected so far, so a text split over two reads is still found.
  while (finished_.err.find(text) == std::string::npos) {
    if (Clock::now() >= deadline || !readSome(deadline)) return false;
  }
  return true;
}

Finished PipedRun::finish(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while ((out_.get() >= 0 || err_.get() >= 0) && Clock::now() < deadline) readSome(deadline);
  if (pid_ > 0) {
    const bool open = out_.get() >= 0 || err_.get() >= 0;
    // A stream still open here means the timeout has passed, so the program is killed and not
    // waited for.
    if (open) ::kill(pid_, SIGKILL);
    const auto exited = waitForExit(pid_, Clock::now() + seconds(10));
    // Set only for a normal exit; after a signal the field keeps its earlier value.
    if (exited && WIFEXITED(exited->waitStatus)) finished_.status = WEXITSTATUS(exited->waitStatus);
    if (!exited) endProcess(pid_, SIGKILL, kGrace);
    pid_ = -1;
  }
  return finished_;
}

// Polls both pipes together, because a program blocked on one full pipe would never finish while
// only the other was being read. False means that both have ended; a poll that times out or is
// interrupted still returns true, so callers must check the clock themselves.
bool PipedRun::readSome(Clock::time_point deadline) {
  std::array<pollfd, 2> fds{};
  nfds_t count = 0;
  for (const Fd* fd : {&out_, &err_})
    if (fd->get() >= 0) fds.at(count++) = {fd->get(), POLLIN, 0};
  if (count == 0) return false;
  if (::poll(fds.data(), count, remainingMs(deadline)) <= 0) return true;
  for (nfds_t i = 0; i < count; ++i) {
    // Any event counts, a hang-up included, since only the read that follows finds the end of the
    // stream and resets the descriptor.
    if (fds.at(i).revents == 0) continue;
    const bool isOut = fds.at(i).fd == out_.get();
    std::array<char, 65536> buffer{};
    const ssize_t got = ::read(fds.at(i).fd, buffer.data(), buffer.size());
    if (got > 0)
      (isOut ? finished_.out : finished_.err).append(buffer.data(), static_cast<std::size_t>(got));
    else if (got == 0 || errno != EINTR)
      (isOut ? out_ : err_).reset();
  }
  return true;
}

}  // namespace harness
