// The seam in front of the system's processes: a sweep starts the probe,
// perf and their helpers only through a ProcessLauncher, so that tests can
// stand in for any of them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sweep/placement.h"

/// The CPU time a process and what it started used, in seconds (>= 0).
struct CpuTime {
  double user = 0;    ///< in user mode
  double system = 0;  ///< in the kernel on its behalf
};

/// How a process ended.
struct ProcessEnd {
  bool exited = true;  ///< false: ended by a signal
  int code = 0;        ///< the exit status, or the signal's number
  std::optional<CpuTime> cpu = std::nullopt;  ///< none where the system did not say

  /// "status 101", "signal 9 (Killed)" and the like.
  std::string describe() const;
};

/// A started process, its standard output and error read through pipes.
/// On POSIX it leads a process group of its own, which the end request and
/// the kill reach whole.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  /// The system's id of the process.
  virtual long id() const = 0;
  /// Waits at most `timeout` for output or the end, appending what came to
  /// `out` and `err`; returns at once when there is some.
  virtual void wait(std::chrono::milliseconds timeout, std::string& out, std::string& err) = 0;
  /// The end once the process has ended and both streams are at their end,
  /// or, after kill(), once it has ended whoever holds the streams. Whatever
  /// it started is ended with it. Its CPU time is that of its group on
  /// POSIX, of the process alone on Windows.
  virtual std::optional<ProcessEnd> end() = 0;
  /// Asks it to end as a user would: SIGTERM to its group, or WM_CLOSE to
  /// its windows.
  virtual void requestEnd() = 0;
  /// Ends it and whatever it started at once (SIGKILL to its group,
  /// TerminateProcess).
  virtual void kill() = 0;
  /// The SDL libraries it has loaded now (libSDL2-2.0.so.0*, libSDL3.so.0*
  /// from /proc/PID/maps; SDL2.dll, SDL3.dll from its module list), each
  /// once, links resolved, in load order; empty once it has ended.
  virtual std::vector<std::string> loadedSdl() const = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  /// Starts `argv` (argv[0] a path, run as it is: no shell, no search) with
  /// exactly `environment` ("NAME=VALUE" entries), on `placement`'s CPUs
  /// and at its priority from its first instruction, in a process group of
  /// its own; its standard input is the null device. Returns null with
  /// `error` set when it cannot start.
  virtual std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& environment,
                                              const Placement& placement, std::string& error) = 0;
  /// As above, where the system places it.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& environment, std::string& error) {
    return start(argv, environment, Placement{}, error);
  }
  /// This process's own environment, as "NAME=VALUE" entries.
  virtual std::vector<std::string> environment() const = 0;
};

/// The launcher of the system this program runs on. On Linux it makes this
/// process the subreaper of what its children leave behind, so that each
/// child's group is reaped with it.
std::unique_ptr<ProcessLauncher> systemLauncher();

/// The first of `name`'s folders in PATH that holds an executable file
/// `name`; none when there is none. Names with a slash are taken as paths.
std::optional<std::string> findOnPath(const std::string& name, const std::vector<std::string>& environment);

/// True when `path` names an executable regular file.
bool isExecutableFile(const std::string& path);

/// True when `path` names an existing file.
bool fileExists(const std::string& path);

/// The folder of this program's own executable.
std::string ownFolder();
