#include "sweep/process.h"
#include "sweep/placement_probe.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <numeric>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

namespace {

/// A handle, closed with its owner.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return handle_; }
  void reset(HANDLE handle = nullptr) {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

std::string lastError() {
  char text[256] = {};
  const DWORD code = GetLastError();
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text, sizeof text,
                 nullptr);
  std::string message(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message.empty() ? "error " + std::to_string(code) : message;
}

/// One argument quoted as CommandLineToArgvW and the C runtime split them.
std::string quoted(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) return argument;
  std::string text = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes double only before a quote, which is escaped itself.
    text.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    text.push_back(c);
  }
  text.append(backslashes * 2, '\\');
  return text + "\"";
}

/// Posts WM_CLOSE to every top-level window of a process: what the system
/// sends when the user closes a window.
BOOL CALLBACK closeWindowOf(HWND window, LPARAM process) {
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == static_cast<DWORD>(process)) PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

/// The CPU time of `process`, which has exited; none when Windows does not
/// say. Its own threads only: what it started is not a job of the sweep's.
std::optional<CpuTime> cpuOf(HANDLE process) {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  // FILETIMEs count 100 ns intervals.
  const auto seconds = [](const FILETIME& time) {
    return static_cast<double>((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 1e7;
  };
  return CpuTime{seconds(user), seconds(kernel)};
}

/// How long the pipes of a process that has exited may stay open.
constexpr std::chrono::seconds kPipeGraceAfterExit{2};
/// Milliseconds between looks at an empty pipe.
constexpr DWORD kPipePollMs = 10;

class WindowsChild final : public ChildProcess {
 public:
  WindowsChild(PROCESS_INFORMATION info, Handle out, Handle err)
      : process_(info.hProcess), thread_(info.hThread), id_(info.dwProcessId) {
    readers_.emplace_back([this, pipe = std::move(out)] { drain(pipe.get(), out_); });
    readers_.emplace_back([this, pipe = std::move(err)] { drain(pipe.get(), err_); });
  }
  WindowsChild(const WindowsChild&) = delete;
  WindowsChild& operator=(const WindowsChild&) = delete;
  ~WindowsChild() override {
    if (!end_) {
      TerminateProcess(process_.get(), 1);
      WaitForSingleObject(process_.get(), INFINITE);
    }
    abandoned_ = true;
    for (std::thread& reader : readers_) reader.join();
  }

  long id() const override { return static_cast<long>(id_); }

  void wait(std::chrono::milliseconds timeout, std::string& out, std::string& err) override {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return !out_.empty() || !err_.empty() || open_ == 0; });
    out += out_;
    err += err_;
    out_.clear();
    err_.clear();
    const bool closed = open_ == 0;
    lock.unlock();
    // With both pipes at their end only the exit is left to wait for.
    if (closed) WaitForSingleObject(process_.get(), static_cast<DWORD>(std::min<long long>(timeout.count(), 20)));
  }

  std::optional<ProcessEnd> end() override {
    const bool exited = end_ || WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0;
    if (exited && !exitedAt_) exitedAt_ = std::chrono::steady_clock::now();
    // A process that the probe started (under Wine, the services and the
    // desktop that its first window starts) may hold the write ends of its
    // pipes long after it has gone: what it wrote is read, the rest is not
    // waited for.
    if (exited && std::chrono::steady_clock::now() - *exitedAt_ > kPipeGraceAfterExit) abandoned_ = true;
    {
      std::lock_guard lock(mutex_);
      if (open_ > 0 || !out_.empty() || !err_.empty()) return std::nullopt;
    }
    if (!end_ && exited) {
      DWORD code = 0;
      GetExitCodeProcess(process_.get(), &code);
      end_ = ProcessEnd{true, static_cast<int>(code), cpuOf(process_.get())};
    }
    return end_;
  }

  void requestEnd() override {
    if (!end_) EnumWindows(closeWindowOf, static_cast<LPARAM>(id_));
  }
  void kill() override {
    if (!end_) TerminateProcess(process_.get(), 1);
  }
  std::vector<std::string> loadedSdl() const override {
    std::vector<std::string> paths;
    HMODULE modules[1024];
    DWORD needed = 0;
    if (!EnumProcessModulesEx(process_.get(), modules, sizeof modules, &needed, LIST_MODULES_ALL)) return paths;
    const DWORD count = std::min<DWORD>(needed / sizeof(HMODULE), 1024);
    for (DWORD index = 0; index < count; ++index) {
      char path[MAX_PATH];
      const DWORD length = GetModuleFileNameExA(process_.get(), modules[index], path, MAX_PATH);
      if (length == 0 || length == MAX_PATH) continue;
      const std::string name(path, length);
      const std::string file = name.substr(name.find_last_of("\\/") + 1);
      if (_stricmp(file.c_str(), "SDL2.dll") == 0 || _stricmp(file.c_str(), "SDL3.dll") == 0) paths.push_back(name);
    }
    return paths;
  }

 private:
  /// Reads `pipe` into `into` until every write end is closed, or until the
  /// reader is abandoned with nothing left to read. Reads only what is there,
  /// so that no read blocks past abandonment.
  void drain(HANDLE pipe, std::string& into) {
    char buffer[65536];
    for (;;) {
      DWORD available = 0;
      if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) break;  // all write ends closed
      if (available == 0) {
        if (abandoned_) break;
        Sleep(kPipePollMs);
        continue;
      }
      DWORD got = 0;
      if (!ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) || got == 0) break;
      std::lock_guard lock(mutex_);
      into.append(buffer, got);
      arrived_.notify_all();
    }
    std::lock_guard lock(mutex_);
    --open_;
    arrived_.notify_all();
  }

  Handle process_;
  Handle thread_;
  DWORD id_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string out_;
  std::string err_;
  int open_ = 2;  ///< pipes not yet at their end
  std::vector<std::thread> readers_;
  std::optional<ProcessEnd> end_;
  std::optional<std::chrono::steady_clock::time_point> exitedAt_;  ///< when the process was first seen gone
  std::atomic<bool> abandoned_{false};  ///< the readers stop once their pipe is empty
};

/// The affinity mask of `cpus` (each below 64: one processor group).
DWORD_PTR maskOf(const std::vector<int>& cpus) {
  return std::accumulate(cpus.begin(), cpus.end(), DWORD_PTR{0},
                         [](DWORD_PTR mask, int cpu) { return mask | DWORD_PTR{1} << cpu; });
}

/// The priority class that stands for `priority`: the real-time class for
/// fifo (which Windows lowers to the high class without the privilege),
/// the high class for nice -10 and below, above normal for the rest below 0.
DWORD priorityClassOf(const Priority& priority) {
  if (priority.kind == Priority::Kind::kFifo) return REALTIME_PRIORITY_CLASS;
  if (priority.level <= -10) return HIGH_PRIORITY_CLASS;
  return priority.level < 0 ? ABOVE_NORMAL_PRIORITY_CLASS : NORMAL_PRIORITY_CLASS;
}

/// Gives the suspended `process` its placement; empty when done, else why not.
std::string place(HANDLE process, const Placement& placement) {
  if (!placement.cpus.empty() && !SetProcessAffinityMask(process, maskOf(placement.cpus)))
    return "cannot pin to CPUs " + cpuListText(placement.cpus) + ": " + lastError();
  if (placement.priority && !SetPriorityClass(process, priorityClassOf(*placement.priority)))
    return "cannot set " + priorityText(*placement.priority) + ": " + lastError();
  return {};
}

class WindowsLauncher final : public ProcessLauncher {
 public:
  using ProcessLauncher::start;

  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& environment, const Placement& placement,
                                      std::string& error) override {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE outRead = nullptr;
    HANDLE outWrite = nullptr;
    HANDLE errRead = nullptr;
    HANDLE errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherited, 0)) {
      error = lastError();
      return nullptr;
    }
    Handle outReader(outRead);
    Handle outWriter(outWrite);
    if (!CreatePipe(&errRead, &errWrite, &inherited, 0)) {
      error = lastError();
      return nullptr;
    }
    Handle errReader(errRead);
    Handle errWriter(errWrite);
    // Only the child's ends are inherited.
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    Handle nul(CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0,
                           nullptr));

    std::string commandLine;
    for (const std::string& argument : argv) commandLine += (commandLine.empty() ? "" : " ") + quoted(argument);
    // The block is sorted by name, as the system keeps its own.
    std::vector<std::string> entries = environment;
    std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
      return _stricmp(a.c_str(), b.c_str()) < 0;
    });
    std::string block;
    for (const std::string& entry : entries) block += entry + '\0';
    block += '\0';

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul.get();
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    PROCESS_INFORMATION info{};
    // A process group of its own: Ctrl-C at the console reaches the sweep
    // only, which ends the run.
    // Suspended until it has its placement, so that it runs no instruction
    // elsewhere.
    if (!CreateProcessA(argv[0].c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED, block.data(), nullptr, &startup, &info)) {
      error = argv[0] + ": " + lastError();
      return nullptr;
    }
    error = place(info.hProcess, placement);
    if (!error.empty()) {
      TerminateProcess(info.hProcess, 1);
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
      return nullptr;
    }
    ResumeThread(info.hThread);
    return std::make_unique<WindowsChild>(info, std::move(outReader), std::move(errReader));
  }

  std::vector<std::string> environment() const override {
    std::vector<std::string> entries;
    char* block = GetEnvironmentStringsA();
    for (const char* entry = block; entry != nullptr && *entry != '\0'; entry += std::strlen(entry) + 1)
      entries.emplace_back(entry);
    if (block != nullptr) FreeEnvironmentStringsA(block);
    return entries;
  }
};

}  // namespace

std::unique_ptr<ProcessLauncher> systemLauncher() { return std::make_unique<WindowsLauncher>(); }

std::vector<int> availableCpus() {
  DWORD_PTR own = 0;
  DWORD_PTR system = 0;
  std::vector<int> cpus;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &own, &system)) return cpus;
  for (int cpu = 0; cpu < static_cast<int>(8 * sizeof own); ++cpu)
    if ((own >> cpu) & 1) cpus.push_back(cpu);
  return cpus;
}

bool checkPriority(const Priority& priority, std::string& error) {
  // Any process may ask for a class; one without the privilege is given the
  // high class for the real-time one, which is still a raise.
  (void)priority;
  (void)error;
  return true;
}

// The processor groups' core relations are not read: a CPU is taken as a
// core of its own.
std::vector<int> threadSiblings(int cpu) { return {cpu}; }

std::vector<DisplayServerProcess> displayServers(const std::vector<std::string>&) { return {}; }

bool keepOffCpus(const std::vector<int>& probeCpus, std::string& error) {
  std::vector<int> others;
  for (int cpu : availableCpus())
    if (!std::binary_search(probeCpus.begin(), probeCpus.end(), cpu)) others.push_back(cpu);
  if (others.empty()) return true;
  if (!SetProcessAffinityMask(GetCurrentProcess(), maskOf(others))) {
    error = "cannot move the sweep to CPUs " + cpuListText(others) + ": " + lastError();
    return false;
  }
  return true;
}

bool isExecutableFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

bool fileExists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

std::optional<std::string> findOnPath(const std::string& name, const std::vector<std::string>& environment) {
  if (name.find_first_of("/\\") != std::string::npos) return isExecutableFile(name) ? std::optional(name) : std::nullopt;
  std::string path;
  for (const std::string& entry : environment)
    if (_strnicmp(entry.c_str(), "PATH=", 5) == 0) path = entry.substr(5);
  for (std::size_t start = 0; start < path.size();) {
    const std::size_t semicolon = std::min(path.find(';', start), path.size());
    const std::string folder = path.substr(start, semicolon - start);
    for (const char* suffix : {"", ".exe"})
      if (const std::string candidate = folder + "\\" + name + suffix; !folder.empty() && isExecutableFile(candidate))
        return candidate;
    start = semicolon + 1;
  }
  return std::nullopt;
}

std::string ownFolder() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length == MAX_PATH) return ".";
  const std::string self(path, length);
  return self.substr(0, self.find_last_of("\\/"));
}
