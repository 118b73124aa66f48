#include "sweep/process.h"

#include "sweep/machine.h"
#include "sweep/placement_probe.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>

namespace {

/// A file descriptor, closed with its owner.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

/// The processes of group `group` that /proc shows, its leader first.
std::vector<pid_t> groupMembers(pid_t group) {
  std::vector<pid_t> members{group};
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", failure)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses.
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    long parent = 0;
    long processGroup = 0;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (fields >> state >> parent >> processGroup && processGroup == group && pid != group) members.push_back(pid);
  }
  return members;
}

/// A started probe and the process group it leads: the group's id is its
/// pid, held by the kernel while the leader is unreaped, so that every
/// signal to the group is sent before the leader is reaped.
class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, Descriptor out, Descriptor err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  PosixChild(const PosixChild&) = delete;
  PosixChild& operator=(const PosixChild&) = delete;
  ~PosixChild() override {
    // Nothing of the group is left behind, running or unreaped.
    if (!end_) {
      ::kill(-pid_, SIGKILL);
      (void)reapGroup();
    }
  }

  long id() const override { return pid_; }

  void wait(std::chrono::milliseconds timeout, std::string& out, std::string& err) override {
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    for (const Descriptor* stream : {&out_, &err_})
      if (stream->get() >= 0) fds[count++] = {stream->get(), POLLIN, 0};
    if (count == 0) {
      // Both streams closed: only the exit is left to wait for.
      pause(timeout);
      return;
    }
    const int ready = ::poll(fds.data(), count, static_cast<int>(timeout.count()));
    if (ready > 0) readReady(fds.data(), count, out, err);
  }

  std::optional<ProcessEnd> end() override {
    if (end_) return end_;
    if (!leaderExited()) return std::nullopt;
    // After the group's SIGKILL, a pipe still open is held by a process
    // outside the group: it is not waited for.
    if (groupKilled_) {
      out_.reset();
      err_.reset();
    }
    if (out_.get() >= 0 || err_.get() >= 0) return std::nullopt;
    // What is left of the group holds neither pipe: it is killed with the
    // leader's end.
    ::kill(-pid_, SIGKILL);
    end_ = reapGroup();
    return end_;
  }

  void requestEnd() override {
    if (!end_) ::kill(-pid_, SIGTERM);
  }
  void kill() override {
    if (end_) return;
    ::kill(-pid_, SIGKILL);
    groupKilled_ = true;
  }
  /// Those of the whole group, the leader's first: under a wrapper that
  /// does not exec, the probe is another member.
  std::vector<std::string> loadedSdl() const override {
    std::vector<std::string> paths;
    for (const pid_t member : groupMembers(pid_))
      for (const LoadedLibrary& library : ::loadedSdl(member))
        if (std::find(paths.begin(), paths.end(), library.path) == paths.end()) paths.push_back(library.path);
    return paths;
  }

 private:
  /// Appends what the ready streams among `fds` hold; a stream at its end
  /// is closed.
  void readReady(const pollfd* fds, nfds_t count, std::string& out, std::string& err) {
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const bool isOut = fds[i].fd == out_.get();
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) (isOut ? out : err).append(buffer, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR) (isOut ? out_ : err_).reset();
    }
  }

  /// True once the leader has exited; it stays unreaped, its id the
  /// group's.
  bool leaderExited() {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  /// Reaps the leader and those of the killed group that were left to this
  /// process (systemLauncher makes it their subreaper); the leader's end,
  /// with the CPU time of the whole group.
  ProcessEnd reapGroup() {
    ProcessEnd leader;
    // Each wait4 gives the CPU time of the process reaped and of all it
    // reaped itself; the members orphaned to this process are reaped here,
    // so the sum is the group's. getrusage(RUSAGE_CHILDREN) would count
    // every other child of the sweep's too (the SDL check, perf).
    CpuTime cpu;
    for (;;) {
      int status = 0;
      rusage usage{};
      const pid_t done = ::wait4(-pid_, &status, 0, &usage);
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) break;
      cpu.user += secondsOf(usage.ru_utime);
      cpu.system += secondsOf(usage.ru_stime);
      if (done == pid_)
        leader = WIFEXITED(status) ? ProcessEnd{true, WEXITSTATUS(status), {}}
                                   : ProcessEnd{false, WTERMSIG(status), {}};
    }
    leader.cpu = cpu;
    return leader;
  }

  static double secondsOf(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  }

  /// No pipe to poll on: a short sleep stands in for waiting on the exit.
  static void pause(std::chrono::milliseconds timeout) {
    if (timeout.count() > 0) ::usleep(static_cast<useconds_t>(std::min<long long>(timeout.count(), 20) * 1000));
  }

  pid_t pid_;
  Descriptor out_;
  Descriptor err_;
  bool groupKilled_ = false;
  std::optional<ProcessEnd> end_;
};

/// The CPUs in `set`, ascending.
std::vector<int> cpusOf(const cpu_set_t& set) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

cpu_set_t setOf(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

/// The calling thread on a placement's CPUs and at its nice level while
/// this lives, then as it was. posix_spawn has attributes for the policy but
/// none for the affinity or the nice level; a child spawned meanwhile takes
/// both from this thread as it forks, so that the probe has them from its
/// first instruction, before SDL starts threads of its own that would not
/// see a change made to the child's pid after the spawn.
class SpawningThreadPlacement {
 public:
  SpawningThreadPlacement(const Placement& placement, std::string& error) {
    if (!placement.cpus.empty()) {
      const cpu_set_t wanted = setOf(placement.cpus);
      if (::sched_getaffinity(0, sizeof savedCpus_, &savedCpus_) != 0 ||
          ::sched_setaffinity(0, sizeof wanted, &wanted) != 0) {
        error = std::string("cannot pin to CPUs ") + cpuListText(placement.cpus) + ": " + std::strerror(errno);
        return;
      }
      cpusSet_ = true;
    }
    if (placement.priority && placement.priority->kind == Priority::Kind::kNice) {
      // Linux keeps the nice level per thread: PRIO_PROCESS of the thread's
      // own id changes this thread only.
      errno = 0;
      savedNice_ = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
      if (errno != 0 || ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), placement.priority->level) != 0) {
        error = "cannot set " + priorityText(*placement.priority) + ": " + std::strerror(errno);
        return;
      }
      niceSet_ = true;
    }
  }
  SpawningThreadPlacement(const SpawningThreadPlacement&) = delete;
  SpawningThreadPlacement& operator=(const SpawningThreadPlacement&) = delete;
  ~SpawningThreadPlacement() {
    // Back to a higher nice level and a mask this thread had: both always
    // allowed.
    if (niceSet_) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), savedNice_);
    if (cpusSet_) (void)::sched_setaffinity(0, sizeof savedCpus_, &savedCpus_);
  }

 private:
  cpu_set_t savedCpus_{};
  bool cpusSet_ = false;
  int savedNice_ = 0;
  bool niceSet_ = false;
};

class PosixLauncher final : public ProcessLauncher {
 public:
  using ProcessLauncher::start;

  // What a run's processes leave behind is handed to this process rather
  // than to init, so that a run's group is reaped whole before it counts as
  // ended. Where the system has no such thing, init reaps them later.
  PosixLauncher() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 1); }

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& environment, const Placement& placement,
                                      std::string& error) override {
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
      error = std::strerror(errno);
      return nullptr;
    }
    Descriptor outRead(outPipe[0]);
    Descriptor outWrite(outPipe[1]);
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      error = std::strerror(errno);
      return nullptr;
    }
    Descriptor errRead(errPipe[0]);
    Descriptor errWrite(errPipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // SDL turns SIGINT and SIGTERM into SDL_QUIT only where they are not
    // ignored; SIGPIPE at its default, as a shell would leave it.
    for (int signal : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    posix_spawnattr_setsigmask(&attributes, &noneBlocked);
    // A group of its own, led by the child: Ctrl-C reaches the sweep only,
    // and the end request and the kill reach whatever the child starts.
    posix_spawnattr_setpgroup(&attributes, 0);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;
    if (placement.priority && placement.priority->kind == Priority::Kind::kFifo) {
      // The child takes the policy before it runs the probe.
      sched_param parameter{};
      parameter.sched_priority = placement.priority->level;
      posix_spawnattr_setschedpolicy(&attributes, SCHED_FIFO);
      posix_spawnattr_setschedparam(&attributes, &parameter);
      flags |= POSIX_SPAWN_SETSCHEDULER;
    }
    posix_spawnattr_setflags(&attributes, flags);

    // posix_spawn takes char* const[]; it writes through none of them.
    auto pointers = [](const std::vector<std::string>& strings) {
      std::vector<char*> items(strings.size() + 1, nullptr);
      std::transform(strings.begin(), strings.end(), items.begin(),
                     [](const std::string& text) { return const_cast<char*>(text.c_str()); });
      return items;
    };
    std::vector<char*> arguments = pointers(argv);
    std::vector<char*> entries = pointers(environment);

    pid_t pid = -1;
    const SpawningThreadPlacement placed(placement, error);
    if (!error.empty()) {
      posix_spawnattr_destroy(&attributes);
      posix_spawn_file_actions_destroy(&actions);
      return nullptr;
    }
    const int failure = posix_spawn(&pid, arguments[0], &actions, &attributes, arguments.data(), entries.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failure != 0) {
      error = argv[0] + ": " + std::strerror(failure);
      return nullptr;
    }
    return std::make_unique<PosixChild>(pid, std::move(outRead), std::move(errRead));
  }

  std::vector<std::string> environment() const override {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
  }
};

}  // namespace

std::unique_ptr<ProcessLauncher> systemLauncher() { return std::make_unique<PosixLauncher>(); }

std::vector<int> availableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
  return cpusOf(set);
}

std::vector<int> threadSiblings(int cpu) {
  std::ifstream file("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list");
  std::string text;
  std::vector<int> every(static_cast<std::size_t>(CPU_SETSIZE));
  std::iota(every.begin(), every.end(), 0);
  std::optional<std::vector<int>> siblings;
  if (std::getline(file, text)) {
    std::string error;
    siblings = parseCpuList(text, every, error);
  }
  if (!siblings || !std::binary_search(siblings->begin(), siblings->end(), cpu)) return {cpu};
  return *siblings;
}

bool checkPriority(const Priority& priority, std::string& error) {
  const id_t thread = static_cast<id_t>(::gettid());
  if (priority.kind == Priority::Kind::kNice) {
    errno = 0;
    const int saved = ::getpriority(PRIO_PROCESS, thread);
    if (errno == 0 && ::setpriority(PRIO_PROCESS, thread, priority.level) == 0) {
      (void)::setpriority(PRIO_PROCESS, thread, saved);
      return true;
    }
  } else {
    const int savedPolicy = ::sched_getscheduler(0);
    sched_param saved{};
    sched_param wanted{};
    wanted.sched_priority = priority.level;
    if (savedPolicy >= 0 && ::sched_getparam(0, &saved) == 0 && ::sched_setscheduler(0, SCHED_FIFO, &wanted) == 0) {
      (void)::sched_setscheduler(0, savedPolicy, &saved);
      return true;
    }
  }
  // setpriority says EACCES where sched_setscheduler says EPERM.
  if (errno != EPERM && errno != EACCES) {
    error = priorityText(priority) + ": " + std::strerror(errno);
    return false;
  }
  error = priorityText(priority) +
         (priority.kind == Priority::Kind::kNice
              ? ": not permitted (a nice level below the present one needs CAP_SYS_NICE or an RLIMIT_NICE that "
                "allows it: run as root, or raise the limit in /etc/security/limits.conf)"
              : ": not permitted (SCHED_FIFO needs CAP_SYS_NICE or an RLIMIT_RTPRIO of the level: run as root, or "
                "raise the limit in /etc/security/limits.conf)");
  return false;
}

bool keepOffCpus(const std::vector<int>& probeCpus, std::string& error) {
  std::vector<int> others;
  for (int cpu : availableCpus())
    if (!std::binary_search(probeCpus.begin(), probeCpus.end(), cpu)) others.push_back(cpu);
  if (others.empty()) return true;
  // The calling thread's mask: the sweep calls this before it starts any
  // thread or process, which then take it.
  const cpu_set_t set = setOf(others);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) {
    error = "cannot move the sweep to CPUs " + cpuListText(others) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

namespace {

/// The value of `name` in `environment`; none when it is not set.
std::optional<std::string> variableOf(const std::vector<std::string>& environment, const std::string& name) {
  const auto entry = std::find_if(environment.begin(), environment.end(),
                                  [&](const std::string& each) { return each.starts_with(name + "="); });
  if (entry == environment.end()) return std::nullopt;
  return entry->substr(name.size() + 1);
}

/// ":1" of DISPLAY ":1.0", "localhost:1" or "unix:1"; none when DISPLAY
/// names no local display.
std::optional<std::string> displayNumber(const std::vector<std::string>& environment) {
  const std::optional<std::string> display = variableOf(environment, "DISPLAY");
  if (!display) return std::nullopt;
  const std::size_t colon = display->rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string host = display->substr(0, colon);
  if (!host.empty() && host != "unix" && host != "localhost") return std::nullopt;
  const std::string number = display->substr(colon, display->find('.', colon) - colon);
  return number.size() > 1 ? std::optional(number) : std::nullopt;
}

/// The arguments of process `pid`, argv[0] first; empty once it has gone.
std::vector<std::string> commandLineOf(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

/// The path of the Wayland socket that `environment` names; none without
/// WAYLAND_DISPLAY.
std::optional<std::string> waylandSocket(const std::vector<std::string>& environment) {
  const std::optional<std::string> display = variableOf(environment, "WAYLAND_DISPLAY");
  if (!display || display->empty()) return std::nullopt;
  if (display->starts_with('/')) return *display;
  return variableOf(environment, "XDG_RUNTIME_DIR").value_or("") + "/" + *display;
}

/// The socket paths a display server of `environment` has bound: the X
/// display's file and abstract socket, and the Wayland socket.
std::set<std::string> displaySocketPaths(const std::vector<std::string>& environment,
                                         const std::optional<std::string>& number) {
  std::set<std::string> paths;
  if (number) {
    paths.insert("/tmp/.X11-unix/X" + number->substr(1));
    paths.insert("@/tmp/.X11-unix/X" + number->substr(1));
  }
  if (const std::optional<std::string> wayland = waylandSocket(environment)) paths.insert(*wayland);
  return paths;
}

/// The links ("socket:[INODE]") of the sockets bound to one of `paths`, as
/// /proc/net/unix lists them: a server's listening socket and those it
/// accepted.
std::set<std::string> socketsAt(const std::set<std::string>& paths) {
  std::ifstream table("/proc/net/unix");
  std::set<std::string> links;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // Num RefCount Protocol Flags Type St Inode Path
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, name;
    if (!(fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> name)) continue;
    if (paths.contains(name)) links.insert("socket:[" + inode + "]");
  }
  return links;
}

/// True when process `pid` holds one of `sockets` open; false too when its
/// descriptors cannot be read (another user's).
bool holdsSocket(const std::string& pid, const std::set<std::string>& sockets) {
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd", failure)) {
    std::error_code unreadable;
    if (sockets.contains(std::filesystem::read_symlink(entry.path(), unreadable).string())) return true;
  }
  return false;
}

/// True when process `pid`, named `name`, is an X server that names the
/// display `number` (":1") on its command line, as X servers take it; an
/// Xorg started with none serves :0. One whose descriptors are another
/// user's is found so.
bool namesDisplay(const std::string& pid, const std::string& name, const std::string& number) {
  static const std::set<std::string> servers{"Xvfb", "Xorg", "X", "Xwayland", "Xephyr", "Xvnc", "Xnest"};
  if (!servers.contains(name)) return false;
  const std::vector<std::string> arguments = commandLineOf(pid);
  if (std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), number) != arguments.end())
    return true;
  const bool anyDisplay = std::any_of(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(),
                                      [](const std::string& argument) { return argument.starts_with(':'); });
  return !anyDisplay && number == ":0" && (name == "Xorg" || name == "X");
}

/// The CPUs of the "Cpus_allowed_list:" line of process `pid`'s status;
/// empty when it cannot be read.
std::vector<int> allowedCpusOf(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::vector<int> every(static_cast<std::size_t>(CPU_SETSIZE));
  std::iota(every.begin(), every.end(), 0);
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Cpus_allowed_list:")) continue;
    const std::size_t start = line.find_first_not_of(" \t", line.find(':') + 1);
    std::string error;
    return parseCpuList(start == std::string::npos ? "" : line.substr(start), every, error).value_or(std::vector<int>{});
  }
  return {};
}

}  // namespace

std::vector<DisplayServerProcess> displayServers(const std::vector<std::string>& environment) {
  const std::optional<std::string> number = displayNumber(environment);
  // A server given its number by -displayfd names none on its command line.
  const std::set<std::string> sockets = socketsAt(displaySocketPaths(environment, number));
  std::vector<DisplayServerProcess> servers;
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", failure)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream commFile(entry.path() / "comm");
    std::string name;
    if (!std::getline(commFile, name)) continue;
    if (!holdsSocket(pid, sockets) && !(number && namesDisplay(pid, name, *number))) continue;
    std::vector<int> allowed = allowedCpusOf(pid);
    if (!allowed.empty()) servers.push_back({std::stol(pid), name, std::move(allowed)});
  }
  return servers;
}

bool isExecutableFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool fileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

std::optional<std::string> findOnPath(const std::string& name, const std::vector<std::string>& environment) {
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? std::optional(name) : std::nullopt;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& entry : environment)
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t colon = std::min(path.find(':', start), path.size());
    const std::string folder = colon == start ? "." : path.substr(start, colon - start);
    std::string candidate = folder;
    candidate.append("/").append(name);
    if (isExecutableFile(candidate)) return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

std::string ownFolder() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  const std::string self(path, static_cast<std::size_t>(length));
  return self.substr(0, self.rfind('/'));
}
