// libFuzzer target of the summariser's capture reader: arbitrary bytes
// (encodings, line ends, huge numbers, cut lines) read whole and in pieces,
// summed up and given a frequency. Checks that the pieces change nothing,
// that each UTF-8 line is taken as the full grammar reads it,
// that the counts add up, and that an inferred frequency prints every line
// exactly as it was read. A UTF-8 capture of kSplitFrom bytes or more whose
// first byte is kSplitMark or above is also written to a file and read in 2
// to 4 parts at once, as pollmeter-summary reads a large file, and must tally
// as one pass does: the first such input of a process and every
// kSplitEvery-th after it, since a file, the parts' threads and their 1 MiB
// buffers cost about three times the rest of an execution, and a corpus grown from the
// seeds that reach the path is mostly such inputs. An input replayed alone
// is always checked. A violation aborts, which libFuzzer reports with the
// input that caused it.
//
// Input: one byte that sets the size of the pieces (1 to 256) and, for a
// capture read in parts, their number (2 to 4), then the capture.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/capture.h"
#include "model/capture_parts.h"
#include "model/capture_reader.h"
#include "model/frequency.h"
#include "model/report.h"
#include "report/program_texts.h"
#include "report/report_parse.h"

namespace {

/// Passes every call on to the tally and keeps a copy of it.
class Recorder final : public LineSink {
 public:
  explicit Recorder(CaptureTally& tally) : tally_(tally) {}
  void reportLine(std::uint64_t line, const ReportFields& fields) override {
    reports.push_back({line, std::string(fields.milliseconds), fields.ticks, fields.events});
    tally_.reportLine(line, fields);
  }
  void invalidLine(std::uint64_t line, std::string_view text) override {
    invalid.emplace_back(line, std::string(text));
    tally_.invalidLine(line, text);
  }

  struct Report {
    std::uint64_t line;
    std::string milliseconds;
    std::int64_t ticks;
    std::int64_t events;
    bool operator==(const Report&) const = default;
  };
  std::vector<Report> reports;
  std::vector<std::pair<std::uint64_t, std::string>> invalid;

 private:
  CaptureTally& tally_;
};

[[noreturn]] void violated(const char* what) {
  (void)std::fprintf(stderr, "capture reader: %s\n", what);
  std::abort();
}

struct Reading {
  std::vector<Recorder::Report> reports;
  std::vector<std::pair<std::uint64_t, std::string>> invalid;
  bool inside;
  std::optional<CaptureReport> report;
};

Reading readInPieces(std::string_view capture, std::size_t pieceSize) {
  CaptureTally tally("fuzz", InvalidLines::Skip, 3, std::nullopt);
  Recorder recorder(tally);
  CaptureReader reader(recorder);
  for (std::size_t at = 0; at < capture.size(); at += pieceSize) reader.feed(capture.substr(at, pieceSize));
  // finish() may still hand over lines, when the capture was too short to
  // tell its encoding.
  const bool inside = reader.finish();
  Reading reading{recorder.reports, recorder.invalid, inside, std::nullopt};
  tally.truncatedLastLine = reading.inside;
  std::string error;
  reading.report = reportOf(tally, error);
  if (!reading.report && error.empty()) violated("a failed report without its reason");
  if (reading.report && reading.report->lines != reading.reports.size()) violated("lines miscounted");
  // The programs' own texts are left out and counted apart; the rest are
  // skipped.
  std::uint64_t programTexts = 0;
  for (const auto& [line, text] : reading.invalid) programTexts += programTextOf(text) != ProgramText::kNone ? 1 : 0;
  if (tally.leftOut.heapSummary + tally.leftOut.errorReport != programTexts) violated("left-out lines miscounted");
  if (tally.skipped != reading.invalid.size() - programTexts) violated("skipped lines miscounted");
  return reading;
}

/// Past a line as long as the reader shows (kLongestShown), and past its
/// pieces here: a capture whose parts hold a long line or start within one.
constexpr std::size_t kSplitFrom = 1024;
constexpr std::uint8_t kSplitMark = 0xE0;
constexpr unsigned kSplitEvery = 64;

/// The figures of a tally that do not depend on how its lines were split up.
auto figuresOf(const CaptureTally& tally) {
  std::vector<std::pair<std::uint64_t, std::int64_t>> worst(tally.worst.size());
  std::transform(tally.worst.begin(), tally.worst.end(), worst.begin(),
                 [](const WorstDrain& drain) { return std::pair(drain.line, drain.ticks); });
  std::sort(worst.begin(), worst.end());
  return std::tuple(tally.lines, tally.skipped, tally.leftOut.heapSummary, tally.leftOut.errorReport,
                    tally.leftOut.firstErrorLine, tally.truncatedLastLine, tally.all.count, tally.all.min,
                    tally.all.max, tally.all.sum, tally.withEvents.count, tally.eventTotal, tally.eventMax, worst,
                    tally.inference.fits(), tally.inference.answer());
}

/// Reads `capture` from a file in `parts` parts, as a large file is read,
/// and checks that it tallies as `once`, the tally of one pass, does.
void checkReadInParts(std::string_view capture, unsigned parts, const CaptureTally& once) {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("capture_reader_fuzz." + std::to_string(::getpid()))).string();
  static const int removed = std::atexit([] { std::filesystem::remove(path); });
  (void)removed;
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(capture.data(), static_cast<std::streamsize>(capture.size()));
  std::string error;
  const std::unique_ptr<CaptureTally> split =
      tallyInParts(path, capture.size(), parts, {InvalidLines::Skip, 3, std::nullopt}, error);
  if (!split) violated("a capture in a file could not be read in parts");
  if (figuresOf(*split) != figuresOf(once)) violated("reading in parts changed the tally");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t pieceSize = std::size_t{data[0]} + 1;
  const std::string_view capture(reinterpret_cast<const char*>(data + 1), size - 1);

  const Reading whole = readInPieces(capture, capture.size() + 1);
  const Reading pieces = readInPieces(capture, pieceSize);
  if (whole.reports != pieces.reports || whole.invalid != pieces.invalid || whole.inside != pieces.inside)
    violated("reading in pieces changed what was read");

  for (const Recorder::Report& report : whole.reports)
    if (report.ticks < 0 || report.events < 0) violated("a negative drain or count handed over");

  static unsigned splittable = 0;
  if (data[0] >= kSplitMark && capture.size() >= kSplitFrom && !capture.starts_with("\xFF\xFE") &&
      !capture.starts_with("\xFE\xFF") && splittable++ % kSplitEvery == 0) {
    CaptureTally once("fuzz", InvalidLines::Skip, 3, std::nullopt);
    CaptureReader reader(once);
    reader.feed(capture);
    once.truncatedLastLine = reader.finish();
    checkReadInParts(capture, 2 + data[0] % 3, once);
  }

  // UTF-8 read in one piece: each line is a report exactly when the full
  // grammar says so, with the same fields, whichever way the reader took.
  if (!capture.starts_with("\xFF\xFE") && !capture.starts_with("\xFE\xFF") && capture.size() >= 3) {
    std::string_view rest = capture.starts_with("\xEF\xBB\xBF") ? capture.substr(3) : capture;
    auto report = whole.reports.begin();
    for (std::uint64_t line = 1; !rest.empty(); ++line) {
      const std::size_t end = rest.find('\n');
      if (end == std::string_view::npos) break;
      std::string_view text = rest.substr(0, end);
      rest.remove_prefix(end + 1);
      if (text.ends_with('\r')) text.remove_suffix(1);
      const std::optional<ReportFields> fields = parseReportLine(text);
      const bool isReport = fields && fields->ticks >= 0 && fields->events >= 0;
      const bool handedOver = report != whole.reports.end() && report->line == line;
      if (isReport != handedOver) violated("a line taken otherwise than the grammar says");
      if (!isReport) continue;
      if (report->milliseconds != fields->milliseconds || report->ticks != fields->ticks ||
          report->events != fields->events)
        violated("a report line's fields read otherwise than the grammar reads them");
      ++report;
    }
  }
  if (whole.report && whole.report->frequencyInferred) {
    char room[48];
    for (const Recorder::Report& report : whole.reports)
      if (report.ticks > 0 && printedMilliseconds(report.ticks, *whole.report->frequencyHz, room) != report.milliseconds)
        violated("the inferred frequency does not print a line as it was read");
  }
  return 0;
}
