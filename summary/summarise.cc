#include "summary/summarise.h"

#include <fcntl.h>

#include <algorithm>
#include <numeric>
#include <iterator>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "cli/interrupts.h"
#include "formats/json_read.h"
#include "formats/openmetrics.h"
#include "formats/output.h"
#include "formats/plot.h"
#include "formats/table.h"
#include "model/capture.h"
#include "model/capture_parts.h"
#include "model/capture_reader.h"
#include "model/merge.h"
#include "model/report.h"
#include "summary/group_names.h"
#include "summary/metrics_server.h"
#include "summary/origin_check.h"

namespace {

#ifdef _WIN32
using ReadCount = int;
int readSome(int fd, char* buffer, std::size_t size) { return _read(fd, buffer, static_cast<unsigned>(size)); }
int openForReading(const char* path) { return _open(path, _O_RDONLY | _O_BINARY); }
void closeFile(int fd) { _close(fd); }
bool isTerminal(int fd) { return _isatty(fd) != 0; }
#else
using ReadCount = ssize_t;
ssize_t readSome(int fd, char* buffer, std::size_t size) { return ::read(fd, buffer, size); }
int openForReading(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }
void closeFile(int fd) { ::close(fd); }
bool isTerminal(int fd) { return ::isatty(fd) != 0; }
#endif

constexpr std::size_t kReadSize = std::size_t{1} << 20;

/// A JSON summary is read whole: beyond this size (bytes) it is refused.
/// That of the benchmark's 10 million lines is 1.2 MB; --worst 10000 adds
/// about 1 MB.
constexpr std::size_t kLargestSummary = std::size_t{64} << 20;

volatile std::sig_atomic_t interrupts = 0;

/// The first end request (Ctrl-C, SIGTERM, SIGHUP) is let pass, so that the
/// summary still comes at the end of input (the probe upstream gets the same
/// signal from the terminal or the service manager, and ends it); the second
/// ends the program as that signal would have.
extern "C" void onInterrupt(int signal) {
  interrupts = interrupts + 1;
  if (interrupts >= 2) {
#ifdef _WIN32
    std::_Exit(130);
#else
    (void)std::signal(signal, SIG_DFL);
    (void)std::raise(signal);
#endif
  }
#ifdef _WIN32
  // The C runtime resets the handler before calling it.
  (void)std::signal(signal, onInterrupt);
#endif
}

/// One line on standard error; the names and paths in `message` come from
/// outside, so it is shown through printable.
void complain(const std::string& message) {
  (void)std::fprintf(stderr, "pollmeter-summary: %s\n", printable(message).c_str());
}

/// Writes all of `text` to `stream`; false when it cannot.
bool writeAll(std::FILE* stream, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

std::size_t terminalWidth() {
#ifndef _WIN32
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  if (const char* columns = std::getenv("COLUMNS")) {
    const long value = std::strtol(columns, nullptr, 10);
    if (value > 0) return static_cast<std::size_t>(value);
  }
  return 80;
}

/// Hands the exposition of `reports` to `server`, in both its formats.
void publish(MetricsServer& server, const std::vector<CaptureReport>& reports, const std::vector<MetricLabel>& labels) {
#ifdef POLLMETER_SERVE
  const std::vector<Comparison> none;
  const std::vector<ExposedCapture> captures = exposedCaptures({reports, none}, labels);
  server.publish(exposition(captures, ExpositionFormat::kOpenMetrics),
                 exposition(captures, ExpositionFormat::kPrometheusText));
#else
  // No server can have started (startServer refuses), so none is handed one.
  (void)server;
  (void)reports;
  (void)labels;
#endif
}

/// The capture being read as --live shows it, refreshed about once a
/// second: one status line on standard error when it is a terminal, and the
/// exposition that --serve serves.
class LiveStatus {
 public:
  LiveStatus(bool terminal, MetricsServer* server, std::vector<MetricLabel> labels)
      : terminal_(terminal), server_(server), labels_(std::move(labels)) {}
  LiveStatus(const LiveStatus&) = delete;
  LiveStatus& operator=(const LiveStatus&) = delete;
  ~LiveStatus() { clear(); }

  void refresh(const CaptureTally& tally) {
    if (!terminal_ && server_ == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::seconds(1)) return;
    last_ = now;
    std::string error;
    const std::optional<CaptureReport> report = reportOf(tally, error);
    if (server_ != nullptr && report) publish(*server_, {*report}, labels_);
    if (!terminal_) return;
    char line[160];
    if (report && report->drain)
      (void)std::snprintf(line, sizeof line, "\r%s: %llu lines, p50 %.4g ms, p99 %.4g ms, max %.4g ms\x1b[K",
                    printable(tally.name).c_str(), static_cast<unsigned long long>(tally.lines), report->drain->p50,
                    report->drain->p99, report->drain->max);
    else
      (void)std::snprintf(line, sizeof line, "\r%s: %llu lines\x1b[K", printable(tally.name).c_str(),
                    static_cast<unsigned long long>(tally.lines));
    // A status line that does not show is no reason to stop.
    (void)std::fputs(line, stderr);
    shown_ = true;
  }

  void clear() {
    if (shown_) (void)std::fputs("\r\x1b[K", stderr);
    shown_ = false;
  }

 private:
  bool terminal_;
  MetricsServer* server_;
  std::vector<MetricLabel> labels_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

/// Threads for one capture at most: each part holds a 1 MiB piece and a
/// tally of its own, about 1.5 MB, and the peak memory stays below 16 MB.
constexpr unsigned kMostParts = 4;

/// The size (bytes) of the capture at `path`, whose first bytes are
/// `start`, when it is worth reading in parts: a large regular file of UTF-8
/// lines, neither copied (--tee) nor shown as it is read (--live).
std::optional<std::uint64_t> splittableSize(const std::string& path, std::string_view start,
                                            const SummaryOptions& options) {
  if (path == "-" || options.tee || options.live || std::thread::hardware_concurrency() < 2) return std::nullopt;
  if (start.starts_with("\xFF\xFE") || start.starts_with("\xFE\xFF")) return std::nullopt;
  std::error_code failed;
  if (!std::filesystem::is_regular_file(path, failed)) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(path, failed);
  if (failed || size < kSmallestSplitCapture) return std::nullopt;
  return size;
}

/// True when the captures are compared with each other, pooled or gated:
/// then a capture without a report line is an error, not an empty column.
bool comparesCaptures(const SummaryOptions& options) {
  std::size_t given = options.captures.size();
  const auto sizes = [](std::size_t sum, const auto& group) { return sum + group.size(); };
  given = std::accumulate(options.runGroups.begin(), options.runGroups.end(), given, sizes);
  given = std::accumulate(options.machineGroups.begin(), options.machineGroups.end(), given, sizes);
  if (given == 0) given = 1;  // standard input
  if (!options.baseline.empty()) ++given;
  return options.failIfSlower || given > 1;
}

/// Says that the capture of `tally` holds no report line, and why it may
/// be so; returns the exit status: a failure when `compared`, where such a
/// capture would pass for one that is no slower, else 0 after a note.
int reportNoLines(const CaptureTally& tally, const CaptureStart& start, bool compared) {
  const std::string why = whyNoReportLine(tally, start);
  if (!compared) {
    (void)std::fprintf(stderr, "%s: note: no report line found (%s)\n", printable(tally.name).c_str(), why.c_str());
    return kSuccess;
  }
  complain(tally.name + ": no report line found (" + why + "): a capture without report lines cannot be compared");
  return kInputFailed;
}

/// Says that a capture holds `error`, a line that is not a report line, and
/// how to leave such lines out; returns the exit status of the failure.
int reportInvalidLine(const std::string& error) {
  // FILE:LINE: first, as compilers write it, for editors to jump to; the
  // hint on a line of its own, as the line's text may hold anything.
  (void)std::fprintf(stderr, "%s\n", printable(error).c_str());
  complain("--skip-invalid leaves such lines out (a capture made with 2>&1 holds whatever else wrote to "
           "standard error: a build's lines, SDL's own messages)");
  return kInputFailed;
}

/// A JSON summary's captures that hold no lines, which a comparison cannot
/// take (`compared`, or several in one document); returns 0 or the exit
/// status of the failure, which it has reported.
int requireLines(const std::vector<CaptureReport>& saved, bool compared) {
  if (!compared && saved.size() < 2) return kSuccess;
  for (const CaptureReport& capture : saved) {
    if (capture.lines > 0) continue;
    complain(capture.name + ": a summary of a capture without report lines, which cannot be compared");
    return kInputFailed;
  }
  return kSuccess;
}

/// Reads one capture (report lines or a saved JSON summary) into `reports`;
/// returns 0 or the exit status of the failure, which it has reported.
/// With `compared` a capture without a report line is such a failure.
int readCapture(const std::string& path, const SummaryOptions& options, bool compared,
                std::vector<CaptureReport>& reports, std::vector<char>& buffer, LiveStatus& live) {
  const bool standardInput = path == "-";
  const int fd = standardInput ? 0 : openForReading(path.c_str());
  if (fd < 0) {
    complain(path + ": " + std::strerror(errno));
    return kInputFailed;
  }
  struct Closer {
    int fd;
    bool owned;
    ~Closer() {
      if (owned) closeFile(fd);
    }
  } closer{fd, !standardInput};

  auto tally = std::make_unique<CaptureTally>(path, options.skipInvalid ? InvalidLines::Skip : InvalidLines::Fail,
                                              options.worst, options.frequency);
  CaptureReader reader(*tally);
  // Held back until the first bytes tell a saved JSON summary from lines.
  std::string start;
  bool decided = false;
  CaptureStart first;
  for (;;) {
    const ReadCount got = readSome(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      complain(path + ": " + std::strerror(errno));
      return kInputFailed;
    }
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
    if (options.tee && !piece.empty() && !writeAll(stdout, piece)) {
      complain(std::string("cannot write standard output: ") + std::strerror(errno));
      return kOutputFailed;
    }
    if (!decided) {
      start.append(piece);
      const std::size_t content = start.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
      if (content == std::string::npos && got > 0 && start.size() < kReadSize) continue;
      decided = true;
      first = captureStartOf(start);
      if (looksLikeJson(start)) {
        for (ReadCount more; (more = readSome(fd, buffer.data(), buffer.size())) != 0;) {
          if (more < 0 && errno == EINTR) continue;
          if (more < 0) {
            complain(path + ": " + std::strerror(errno));
            return kInputFailed;
          }
          start.append(buffer.data(), static_cast<std::size_t>(more));
          if (start.size() > kLargestSummary) {
            complain(path + ": larger than any summary that pollmeter-summary --json writes (" +
                     std::to_string(kLargestSummary >> 20) + " MiB)");
            return kInputFailed;
          }
        }
        std::string error;
        std::optional<std::vector<CaptureReport>> saved = capturesFromJson(start, path, error);
        if (!saved) {
          complain(originGivenAsCapture(path, start).value_or(error));
          return kInputFailed;
        }
        if (const int status = requireLines(*saved, compared); status != kSuccess) return status;
        reports.insert(reports.end(), std::make_move_iterator(saved->begin()), std::make_move_iterator(saved->end()));
        return kSuccess;
      }
      if (const std::optional<std::uint64_t> size = splittableSize(path, start, options)) {
        std::string error;
        const unsigned parts = std::clamp(std::thread::hardware_concurrency(), 1U, kMostParts);
        tally = tallyInParts(path, *size, parts,
                             {options.skipInvalid ? InvalidLines::Skip : InvalidLines::Fail, options.worst,
                              options.frequency},
                             error);
        if (!tally) {
          complain(error);
          return kInputFailed;
        }
        if (tally->error()) return reportInvalidLine(*tally->error());
        break;
      }
      reader.feed(start);
      start.clear();
      start.shrink_to_fit();
    } else {
      reader.feed(piece);
    }
    if (got == 0) tally->truncatedLastLine = reader.finish();
    if (tally->error()) {
      live.clear();
      return reportInvalidLine(*tally->error());
    }
    live.refresh(*tally);
    if (got == 0) break;
  }
  live.clear();
  if (tally->lines == 0)
    if (const int status = reportNoLines(*tally, first, compared); status != kSuccess) return status;
  std::string error;
  std::optional<CaptureReport> report = reportOf(*tally, error);
  if (!report) {
    complain(error);
    return kInputFailed;
  }
  // The figures stand, but the run they come from failed: say so where the
  // capture was read, FILE:LINE first as for an invalid line.
  if (!report->leftOut.firstError.empty())
    (void)std::fprintf(stderr, "%s:%llu: note: the run ended with a run-time error report, left out: %s\n",
                       printable(path).c_str(), static_cast<unsigned long long>(report->leftOut.firstErrorLine),
                       report->leftOut.firstError.c_str());
  reports.push_back(std::move(*report));
  return kSuccess;
}

/// The server of --serve ADDRESS, listening; nullptr with `error` set when
/// the address is bad, cannot be bound, or this build has no server.
std::unique_ptr<MetricsServer> startServer(const std::string& address, std::string& error) {
#ifdef POLLMETER_SERVE
  const std::optional<ServeAddress> parsed = parseServeAddress(address, error);
  if (!parsed) return nullptr;
  std::unique_ptr<MetricsServer> server = MetricsServer::start(*parsed, ServeLimits{}, error);
  if (!server) return nullptr;
  if (const std::string warning = exposureWarning(*parsed); !warning.empty()) complain(warning);
  // Where a scraper finds it, the picked port included.
  const std::string host = parsed->host.find(':') == std::string::npos ? parsed->host : "[" + parsed->host + "]";
  (void)std::fprintf(stderr, "pollmeter-summary: serving http://%s:%u/metrics\n", host.c_str(),
                     static_cast<unsigned>(server->port()));
  return server;
#else
  (void)address;
  error = "--serve: this build of pollmeter-summary has no HTTP server (it was built without Boost)";
  return nullptr;
#endif
}

/// Counts `capture`, the `index`th of the `count` that the file at `path`
/// holds, as one machine of a fleet: named by its file, its own figures its
/// one unit, whatever runs it pooled. False, reported, when `machines`
/// holds one of that name already.
bool addMachine(const std::string& path, std::size_t index, std::size_t count, CaptureReport& capture,
                std::vector<MachineUnit>& machines) {
  const std::string stem = std::filesystem::path(path).stem().string();
  MachineUnit machine{count == 1 ? stem : stem + "/" + std::to_string(index + 1),
                      {capture.drain->p50, capture.drain->p99}};
  if (std::any_of(machines.begin(), machines.end(),
                  [&machine](const MachineUnit& seen) { return seen.name == machine.name; })) {
    complain(path + ": a second machine named " + machine.name + " in one fleet");
    return false;
  }
  capture.runs = {machine.figures};
  machines.push_back(std::move(machine));
  return true;
}

/// Pools the captures at `paths` into one report named `name`, into
/// `reports`: each capture a run of it, or with `fleet` a machine of it (see
/// addMachine), captures without lines left out of the machines. Returns 0
/// or the exit status of the failure, which it has reported.
int readPooled(const std::vector<std::string>& paths, const std::string& name, bool fleet,
               const SummaryOptions& options, bool compared, std::vector<CaptureReport>& reports,
               std::vector<char>& buffer, LiveStatus& live) {
  // One capture at a time: only the pool stays.
  CaptureMerge merge(options.worst);
  std::vector<MachineUnit> machines;
  for (const std::string& path : paths) {
    std::vector<CaptureReport> read;
    const int status = readCapture(path, options, compared, read, buffer, live);
    if (status != kSuccess) return status;
    for (std::size_t index = 0; index < read.size(); ++index) {
      CaptureReport& capture = read[index];
      if (fleet && !capture.drain) continue;
      if (fleet && !addMachine(path, index, read.size(), capture, machines)) return kInputFailed;
      std::string error;
      if (!merge.add(capture, error)) {
        complain(error);
        return kInputFailed;
      }
    }
  }
  reports.push_back(merge.result());
  reports.back().name = name;
  reports.back().machines = std::move(machines);
  return kSuccess;
}

/// With --paired, every fleet must hold the first one's machines and no
/// others; false, reported, when one does not.
bool fleetsMatch(const std::vector<CaptureReport>& reports) {
  const auto namesOf = [](const CaptureReport& fleet) {
    std::vector<std::string> names(fleet.machines.size());
    std::transform(fleet.machines.begin(), fleet.machines.end(), names.begin(),
                   [](const MachineUnit& machine) { return machine.name; });
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> first = namesOf(reports.front());
  for (const CaptureReport& fleet : reports) {
    const std::vector<std::string> names = namesOf(fleet);
    if (names == first) continue;
    std::vector<std::string> unmatched;
    std::set_symmetric_difference(first.begin(), first.end(), names.begin(), names.end(),
                                  std::back_inserter(unmatched));
    std::string list;
    for (const std::string& machine : unmatched) list += (list.empty() ? "" : ", ") + machine;
    complain("--paired: " + fleet.name + " and " + reports.front().name +
             " do not hold the same machines (by file name); unmatched: " + list);
    return false;
  }
  return true;
}

}  // namespace

int summarise(const SummaryOptions& options) {
  std::vector<std::string> paths = options.captures;
  if (paths.empty()) paths.emplace_back("-");
  bool readsStandardInput = false;
  for (const std::string& path : paths) readsStandardInput = readsStandardInput || path == "-";
#ifdef _WIN32
  // Text mode would turn CR LF into LF, and --tee copies bytes unchanged.
  _setmode(0, _O_BINARY);
  if (options.tee) _setmode(1, _O_BINARY);
#else
  // A reader that has gone shows as a failed write, not as a fatal signal.
  (void)std::signal(SIGPIPE, SIG_IGN);
#endif
  // Kept for the second signal, and reads go on after the first.
  if (options.tee || readsStandardInput) catchEndRequests(onInterrupt);

  // With --tee standard output carries the lines, so the summary goes to
  // standard error.
  std::FILE* out = options.tee ? stderr : stdout;
  std::string error;
  const std::optional<std::vector<MetricLabel>> labels = parseLabels(options.labels, error);
  if (!labels) {
    complain(error);
    return kInputFailed;
  }
  if (!labels->empty() && !isExposition(options.output.format) && options.serve.empty()) {
    complain("--label: labels only an exposition (--openmetrics, --prometheus-text or --serve)");
    return kInputFailed;
  }
  std::unique_ptr<MetricsServer> server;
  if (!options.serve.empty()) {
    server = startServer(options.serve, error);
    if (!server) {
      complain(error);
      return kInputFailed;
    }
  }
  LiveStatus live(options.live && isTerminal(2), server.get(), *labels);
  std::vector<char> buffer(kReadSize);
  std::vector<CaptureReport> reports;
  const bool compared = comparesCaptures(options);
  // Where each side came from, as the records beside the captures say.
  CaptureOrigins origins([](const std::string& warning) { complain("warning: " + warning); });
  if (!options.baseline.empty()) {
    const int status = readCapture(options.baseline, options, compared, reports, buffer, live);
    if (status != kSuccess) return status;
    origins.addCapture(options.baseline, reports.size());
  }
  if (options.merge) {
    const int status = readPooled(paths, "merged", false, options, compared, reports, buffer, live);
    if (status != kSuccess) return status;
    origins.addPool(paths, reports.size());
  } else if (!options.captures.empty() || (options.runGroups.empty() && options.machineGroups.empty())) {
    for (const std::string& path : paths) {
      const int status = readCapture(path, options, compared, reports, buffer, live);
      if (status != kSuccess) return status;
      origins.addCapture(path, reports.size());
    }
  }
  const std::vector<std::string> fleetNames = groupNames(options.machineGroups, "machines");
  for (std::size_t group = 0; group < options.machineGroups.size(); ++group) {
    const int status =
        readPooled(options.machineGroups[group], fleetNames[group], true, options, compared, reports, buffer, live);
    if (status != kSuccess) return status;
    origins.addPool(options.machineGroups[group], reports.size());
  }
  if (options.paired && !fleetsMatch(reports)) return kInputFailed;
  const std::vector<std::string> sideNames = groupNames(options.runGroups, "runs");
  for (std::size_t group = 0; group < options.runGroups.size(); ++group) {
    const int status =
        readPooled(options.runGroups[group], sideNames[group], false, options, compared, reports, buffer, live);
    if (status != kSuccess) return status;
    origins.addPool(options.runGroups[group], reports.size());
  }

  ComparisonSettings settings;
  settings.thresholdPercent = options.thresholdPercent;
  settings.paired = options.paired;
  const std::vector<Comparison> comparisons = compare(reports, settings);
  for (const std::string& warning : origins.warnings(reports, comparisons)) complain("warning: " + warning);
  if (server) publish(*server, reports, *labels);
  OutputOptions output = options.output;
  output.labels = *labels;
  if (output.histogram) output.width = terminalWidth();
  const std::string text = writeOutput({reports, comparisons}, output);
  if (!writeAll(out, text)) {
    complain(std::string("cannot write ") + (out == stdout ? "standard output" : "standard error") + ": " +
             std::strerror(errno));
    return kOutputFailed;
  }
  if (!options.output.plot.empty()) {
    if (!plotCaptures(reports, options.output.plot, error)) {
      complain(error);
      return kOutputFailed;
    }
  }
  const bool slower = std::any_of(comparisons.begin(), comparisons.end(),
                                  [](const Comparison& comparison) { return comparison.result.verdict == Verdict::kSlower; });
  return options.failIfSlower && slower ? kSlower : kSuccess;
}
