// Where and how urgently the probe runs: the CPUs it is pinned to and the
// scheduling priority it is raised to, so that the rest of the machine (the
// sweep itself among it) disturbs its drains less.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// A raised scheduling priority.
struct Priority {
  enum class Kind {
    kNice,  ///< SCHED_OTHER at nice `level`, -20 to 19 (Windows: a priority class)
    kFifo,  ///< SCHED_FIFO at `level`, 1 to 99 (Windows: the real-time class)
  };
  Kind kind = Kind::kNice;
  int level = 0;

  bool operator==(const Priority&) const = default;
};

/// What the probe runs on; empty: as the sweep itself does.
struct Placement {
  std::vector<int> cpus;            ///< ascending, each once; empty: every CPU the sweep may use
  std::optional<Priority> priority;

  bool operator==(const Placement&) const = default;
};

/// The CPUs of a Linux CPU list ("1", "0,2-3"), ascending and each once,
/// each checked against `available` (the CPUs this process may use); none,
/// with `error` set, when the list is malformed or names another CPU.
std::optional<std::vector<int>> parseCpuList(std::string_view text, const std::vector<int>& available,
                                             std::string& error);

/// A CPU list in its shortest form: {0, 2, 3} is "0,2-3".
std::string cpuListText(const std::vector<int>& cpus);

/// "nice:N" or "fifo:N"; none, with `error` set, when it is neither or N is
/// out of its range.
std::optional<Priority> parsePriority(std::string_view text, std::string& error);

/// The form parsePriority reads: "nice:-5", "fifo:10".
std::string priorityText(const Priority& priority);

// The system's side, in process_posix.cc and process_windows.cc.

/// The CPUs this process may run on (its affinity), ascending.
std::vector<int> availableCpus();

/// Whether this process may give a child `priority`: tried on the calling
/// thread and set back; false, with `error` set to why not, when it may not.
bool checkPriority(const Priority& priority, std::string& error);

/// The CPUs that share `cpu`'s core (its hardware threads), `cpu` among
/// them, ascending; {cpu} when the system does not say.
std::vector<int> threadSiblings(int cpu);

/// Moves this process off `probeCpus` to the other CPUs it may use, when
/// there are any; false, with `error` set, when the move failed.
bool keepOffCpus(const std::vector<int>& probeCpus, std::string& error);
