// The reader of JSON summaries, which come from other machines: the
// document is parsed by events, only the members a summary has are built,
// and what is built is checked against what jsonSummary writes.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "formats/json_read.h"
#include "formats/table.h"
#include "formats/texts.h"

namespace {

using Json = nlohmann::ordered_json;

/// Members of these names make up a summary, at whatever depth; any other
/// member (a later version's, or padding) is skipped without being built.
/// "comparisons" is left out too: it is computed again from the captures.
const std::unordered_set<std::string>& summaryMembers() {
  static const std::unordered_set<std::string> names = {
      "captures", "name", "lines", "skipped", "left_out", "heap_summary_lines", "error_report_lines", "first_error",
      "first_error_line", "truncated_last_line", "frequency_hz", "frequency_inferred", "drain_ms",
      "drain_ms_with_events", "drain_ms_without_events", "min", "p50", "p90", "p99", "p999", "max", "mean",
      "events", "total", "max_per_line", "lines_with_events", "worst", "line", "source", "drain_histogram_ms",
      "drain_series_ms", "runs", "blocks", "machines", "stalls", "factor", "bar_ms", "count", "kept", "patterns",
      "period_lines", "period_s", "typical_ms", "seen", "first_line", "last_line", "frequency_mixed", "pool",
      "with_events", "without_events", "events_total", "min_ms", "max_ms", "sum_ms", "sum_ticks", "histogram_ms"};
  return names;
}

/// Builds the DOM of a summary from the parser's events, within bounds that
/// hold whatever the shape of the input: nesting at most kDeepest levels,
/// members of other names skipped unbuilt, and at most `mostBytes` of
/// values built (an estimate that counts each value's slot twice, for the
/// growth of the array or object that holds it).
class SummaryBuilder final : public nlohmann::json_sax<Json> {
 public:
  /// Deeper than any summary: a nesting that only costs memory.
  static constexpr std::size_t kDeepest = 8;

  // Not noexcept: an empty document's constructor is not declared so.
  explicit SummaryBuilder(std::size_t mostBytes) noexcept(false) : mostBytes_(mostBytes) {}

  /// The document built; meaningful once the parse succeeded.
  Json document;
  /// Why the parse stopped; empty for a syntax error.
  std::string refusal;

  bool null() override { return value(nullptr); }
  bool boolean(bool value) override { return this->value(value); }
  bool number_integer(number_integer_t value) override { return this->value(value); }
  bool number_unsigned(number_unsigned_t value) override { return this->value(value); }
  bool number_float(number_float_t value, const string_t&) override { return this->value(value); }
  bool string(string_t& value) override {
    if (skipping()) return true;
    return cost(sizeof(string_t) + value.size()) && this->value(std::move(value));
  }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (skipped_ > 0) return true;
    skipNext_ = summaryMembers().count(name) == 0;
    if (!skipNext_) key_ = name;
    return skipNext_ || cost(sizeof(string_t) + name.size());
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  /// Inside a skipped member, or at the value of one.
  bool skipping() {
    if (skipped_ > 0) return true;
    if (!skipNext_) return false;
    skipNext_ = false;
    return true;
  }
  bool cost(std::size_t bytes) {
    built_ += bytes;
    if (built_ <= mostBytes_) return true;
    refusal = "larger than any summary once read (" + std::to_string(mostBytes_ >> 20) + " MiB)";
    return false;
  }
  /// Places `value` in the container being built; returns where it went.
  Json* place(Json&& value) {
    if (open_.empty()) {
      document = std::move(value);
      return &document;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    Json& slot = container[key_];
    slot = std::move(value);
    return &slot;
  }
  bool value(Json&& value) {
    if (skipping()) return true;
    if (!cost(2 * sizeof(Json))) return false;
    place(std::move(value));
    return true;
  }
  bool open(Json&& container) {
    if (skipping()) {
      ++skipped_;
      return true;
    }
    if (open_.size() >= kDeepest) {
      refusal = "nested too deeply";
      return false;
    }
    // A container's own block besides its slot.
    if (!cost(2 * sizeof(Json) + 4 * sizeof(void*))) return false;
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    if (skipped_ > 0) --skipped_;
    else open_.pop_back();
    return true;
  }

  std::vector<Json*> open_;  ///< the containers being built, innermost last
  std::string key_;          ///< the member whose value comes next
  bool skipNext_ = false;    ///< the value that comes next is of a skipped member
  std::size_t skipped_ = 0;  ///< containers open inside a skipped member
  std::size_t built_ = 0;
  std::size_t mostBytes_;
};

/// Why a document is not one that jsonSummary wrote.
struct Malformed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void require(bool holds, const std::string& what) {
  if (!holds) throw Malformed(what);
}

const Json& member(const Json& object, const char* key) {
  require(object.is_object() && object.contains(key), std::string("no ") + key);
  return object.at(key);
}

std::uint64_t countOf(const Json& value, const char* what) {
  require(value.is_number_unsigned(), std::string(what) + " is not a count");
  return value.get<std::uint64_t>();
}

std::int64_t nonNegative(const Json& value, const char* what) {
  require(value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX),
          std::string(what) + " is not a non-negative integer");
  return value.get<std::int64_t>();
}

/// A figure in ms: a finite number, not negative.
double milliseconds(const Json& value, const char* what) {
  require(value.is_number(), std::string(what) + " is not a number");
  const double number = value.get<double>();
  require(std::isfinite(number) && number >= 0, std::string(what) + " is out of range");
  return number;
}

bool flag(const Json& value, const char* what) {
  require(value.is_boolean(), std::string(what) + " is not true or false");
  return value.get<bool>();
}

/// Adds `more` to `total`, which must not overflow: a count of lines.
void addCount(std::uint64_t& total, std::uint64_t more, const char* what) {
  require(total <= UINT64_MAX - more, std::string(what) + " overflows");
  total += more;
}

unsigned __int128 decimalFrom(const Json& value, const char* what) {
  require(value.is_string(), std::string(what) + " is not a decimal string");
  const auto& text = value.get_ref<const std::string&>();
  require(!text.empty() && text.size() <= 39, std::string(what) + " is not a decimal number");
  unsigned __int128 number = 0;
  for (const char c : text) {
    require(c >= '0' && c <= '9', std::string(what) + " is not a decimal number");
    const auto digit = static_cast<unsigned>(c - '0');
    require(number <= (~static_cast<unsigned __int128>(0) - digit) / 10, std::string(what) + " overflows");
    number = number * 10 + digit;
  }
  return number;
}

/// [value, count] pairs in increasing value order (strictly, when
/// `strictly`), counts > 0; returns their total.
std::uint64_t readHistogram(const Json& array, std::vector<WeightedValue>& into, const char* what, bool strictly) {
  require(array.is_array(), std::string(what) + " is not an array");
  std::uint64_t total = 0;
  for (const Json& bucket : array) {
    require(bucket.is_array() && bucket.size() == 2, std::string(what) + " holds something other than [ms, count]");
    const WeightedValue value{milliseconds(bucket[0], what), countOf(bucket[1], what)};
    require(value.count > 0, std::string(what) + " holds an empty bucket");
    require(into.empty() || into.back().value < value.value || (!strictly && into.back().value == value.value),
            std::string(what) + " out of order");
    addCount(total, value.count, what);
    into.push_back(value);
  }
  return total;
}

std::optional<DrainPool> poolFromJson(const Json& json, const char* what) {
  if (json.is_null()) return std::nullopt;
  DrainPool pool;
  pool.count = countOf(member(json, "count"), what);
  pool.minMs = milliseconds(member(json, "min_ms"), what);
  pool.maxMs = milliseconds(member(json, "max_ms"), what);
  pool.sumMs = milliseconds(member(json, "sum_ms"), what);
  const Json& sumTicks = member(json, "sum_ticks");
  if (sumTicks.is_null()) pool.sumTicks.reset();
  else pool.sumTicks = decimalFrom(sumTicks, what);
  require(readHistogram(member(json, "histogram_ms"), pool.histogram, what, true) == pool.count,
          std::string(what) + ": the histogram's counts do not add up to its count");
  require(pool.count == 0 || pool.minMs <= pool.maxMs, std::string(what) + ": min above max");
  return pool;
}

std::optional<DrainFigures> figuresFromJson(const Json& json, const char* what) {
  if (json.is_null()) return std::nullopt;
  const DrainFigures figures{milliseconds(member(json, "min"), what),  milliseconds(member(json, "p50"), what),
                             milliseconds(member(json, "p90"), what),  milliseconds(member(json, "p99"), what),
                             milliseconds(member(json, "p999"), what), milliseconds(member(json, "max"), what),
                             milliseconds(member(json, "mean"), what)};
  return figures;
}

/// The programs' texts left out, read back.
LeftOutLines leftOutFromJson(const Json& value) {
  LeftOutLines leftOut;
  leftOut.heapSummary = countOf(member(value, "heap_summary_lines"), "heap_summary_lines");
  leftOut.errorReport = countOf(member(value, "error_report_lines"), "error_report_lines");
  const Json& error = member(value, "first_error");
  if (!error.is_null()) {
    require(error.is_string(), "first_error is not a string");
    leftOut.firstError = printable(error.get<std::string>().substr(0, 200));
    leftOut.firstErrorLine = countOf(member(value, "first_error_line"), "first_error_line");
  }
  return leftOut;
}

/// A capture's units read back: [[p50 ms, p99 ms], ...]; none is fine, as
/// summaries written before units were kept have none.
std::vector<UnitFigures> unitsFromJson(const Json& entry, const char* key) {
  std::vector<UnitFigures> units;
  if (!entry.contains(key)) return units;
  const Json& array = entry.at(key);
  require(array.is_array(), std::string(key) + " is not an array");
  for (const Json& unit : array) {
    require(unit.is_array() && unit.size() == 2, std::string(key) + " holds something other than [p50, p99]");
    const UnitFigures figures{milliseconds(unit[0], key), milliseconds(unit[1], key)};
    require(figures.p50 <= figures.p99, std::string(key) + ": p50 above p99");
    units.push_back(figures);
  }
  return units;
}

/// A fleet's machines as [name, p50 ms, p99 ms]; none when `entry` has no
/// "machines" (a summary of another kind, or written before fleets).
std::vector<MachineUnit> machinesFromJson(const Json& entry) {
  std::vector<MachineUnit> machines;
  if (!entry.contains("machines")) return machines;
  const Json& array = entry.at("machines");
  require(array.is_array(), "machines is not an array");
  for (const Json& machine : array) {
    require(machine.is_array() && machine.size() == 3 && machine[0].is_string(),
            "machines holds something other than [name, p50, p99]");
    const UnitFigures figures{milliseconds(machine[1], "machines"), milliseconds(machine[2], "machines")};
    require(figures.p50 <= figures.p99, "machines: p50 above p99");
    machines.push_back({machine[0].get<std::string>(), figures});
  }
  return machines;
}

/// A stall pattern read back; `source` names the document it came from.
StallPattern patternFromJson(const Json& json, const std::string& source) {
  const Json& period = member(json, "period_lines");
  require(period.is_number() && std::isfinite(period.get<double>()) && period.get<double>() >= kShortestPeriod,
          "stalls.patterns period_lines is out of range");
  StallPattern pattern{period.get<double>(), milliseconds(member(json, "typical_ms"), "stalls.patterns typical_ms"),
                       countOf(member(json, "seen"), "stalls.patterns seen"),
                       countOf(member(json, "first_line"), "stalls.patterns first_line"),
                       countOf(member(json, "last_line"), "stalls.patterns last_line"), {}};
  require(pattern.seen > 0 && pattern.firstLine > 0 && pattern.firstLine <= pattern.lastLine,
          "stalls.patterns lines out of order");
  const Json& from = member(json, "source");
  if (!from.is_null()) {
    require(from.is_string(), "stalls.patterns source is not a string");
    pattern.source = printable(source + ":" + from.get<std::string>());
  }
  return pattern;
}

/// A capture's stalls read back; none for a summary written before them.
std::optional<StallFigures> stallsFromJson(const Json& entry, const std::string& source, std::uint64_t lines) {
  if (!entry.contains("stalls") || entry.at("stalls").is_null()) return std::nullopt;
  const Json& json = entry.at("stalls");
  StallFigures stalls;
  const Json& bar = member(json, "bar_ms");
  if (!bar.is_null()) stalls.barMs = milliseconds(bar, "stalls.bar_ms");
  stalls.count = countOf(member(json, "count"), "stalls.count");
  require(stalls.count <= lines, "more stalls than lines");
  const Json& kept = member(json, "kept");
  require(kept.is_array() && kept.size() <= stalls.count && kept.size() <= kStallsKept,
          "stalls.kept is not an array of at most stalls.count");
  for (const Json& stall : kept) {
    require(stall.is_array() && stall.size() == 2, "stalls.kept holds something other than [line, ms]");
    const StallFigure figure{countOf(stall[0], "stalls.kept"), milliseconds(stall[1], "stalls.kept")};
    require(figure.line > 0 && (stalls.kept.empty() || stalls.kept.back().line < figure.line) &&
                (!stalls.barMs || figure.drainMs >= *stalls.barMs * (1 - 1e-3)),
            "stalls.kept out of order or below the bar");
    stalls.kept.push_back(figure);
  }
  const Json& patterns = member(json, "patterns");
  require(patterns.is_array() && patterns.size() <= kMostMergedPatterns, "stalls.patterns is not an array");
  for (const Json& pattern : patterns) {
    stalls.patterns.push_back(patternFromJson(pattern, source));
    require(stalls.patterns.back().seen <= stalls.count, "a stall pattern of more stalls than stalls.count");
  }
  return stalls;
}

/// One capture of the document, each field of the right type and range,
/// named "SOURCE:NAME".
CaptureReport captureFromJson(const Json& entry, const std::string& source) {
  CaptureReport capture;
  const Json& name = member(entry, "name");
  require(name.is_string(), "name is not a string");
  capture.name = printable(source + ":" + name.get<std::string>());
  capture.lines = countOf(member(entry, "lines"), "lines");
  capture.skipped = countOf(member(entry, "skipped"), "skipped");
  // Summaries written before it have none.
  if (entry.contains("left_out")) capture.leftOut = leftOutFromJson(entry.at("left_out"));
  capture.truncatedLastLine = flag(member(entry, "truncated_last_line"), "truncated_last_line");
  const Json& frequency = member(entry, "frequency_hz");
  if (!frequency.is_null()) {
    capture.frequencyHz = nonNegative(frequency, "frequency_hz");
    require(*capture.frequencyHz > 0, "frequency_hz is 0");
  }
  capture.frequencyInferred = flag(member(entry, "frequency_inferred"), "frequency_inferred");
  capture.drain = figuresFromJson(member(entry, "drain_ms"), "drain_ms");
  capture.withEvents = figuresFromJson(member(entry, "drain_ms_with_events"), "drain_ms_with_events");
  capture.withoutEvents = figuresFromJson(member(entry, "drain_ms_without_events"), "drain_ms_without_events");
  const Json& events = member(entry, "events");
  const Json& total = member(events, "total");
  require(total.is_number_unsigned() || (total.is_number_float() && std::isfinite(total.get<double>()) &&
                                         total.get<double>() >= 0),
          "events.total is not a count");
  capture.eventTotal = total.get<double>();
  capture.eventMaxPerLine = nonNegative(member(events, "max_per_line"), "events.max_per_line");
  capture.linesWithEvents = countOf(member(events, "lines_with_events"), "events.lines_with_events");
  require(capture.linesWithEvents <= capture.lines, "more lines with events than lines");
  require(capture.drain.has_value() == (capture.lines > 0), "drain_ms does not match lines");
  require(capture.withEvents.has_value() == (capture.linesWithEvents > 0),
          "drain_ms_with_events does not match events.lines_with_events");
  require(capture.withoutEvents.has_value() == (capture.linesWithEvents < capture.lines),
          "drain_ms_without_events does not match lines");
  const Json& worst = member(entry, "worst");
  require(worst.is_array(), "worst is not an array");
  for (const Json& drain : worst) {
    WorstFigure figure{countOf(member(drain, "line"), "worst line"), milliseconds(member(drain, "drain_ms"), "worst drain_ms"),
                       nonNegative(member(drain, "events"), "worst events"), capture.name};
    if (drain.contains("source")) {
      require(drain.at("source").is_string(), "worst source is not a string");
      figure.source = printable(source + ":" + drain.at("source").get<std::string>());
    }
    require(figure.line > 0, "worst line 0");
    require(capture.worst.empty() || capture.worst.back().drainMs >= figure.drainMs, "worst out of order");
    capture.worst.push_back(std::move(figure));
  }
  require(readHistogram(member(entry, "drain_histogram_ms"), capture.histogram, "drain_histogram_ms", false) ==
              capture.lines,
          "drain_histogram_ms does not add up to lines");
  const Json& series = member(entry, "drain_series_ms");
  require(series.is_array(), "drain_series_ms is not an array");
  for (const Json& point : series) {
    require(point.is_array() && point.size() == 4, "drain_series_ms holds something other than [first, last, min, max]");
    const SeriesPoint figure{countOf(point[0], "drain_series_ms"), countOf(point[1], "drain_series_ms"),
                             milliseconds(point[2], "drain_series_ms"), milliseconds(point[3], "drain_series_ms")};
    require(figure.firstLine > 0 && figure.firstLine <= figure.lastLine && figure.min <= figure.max &&
                (capture.series.empty() || capture.series.back().lastLine < figure.firstLine),
            "drain_series_ms out of order");
    capture.series.push_back(figure);
  }
  capture.runs = unitsFromJson(entry, "runs");
  if (capture.runs.empty() && capture.drain) capture.runs.push_back({capture.drain->p50, capture.drain->p99});
  capture.blocks = unitsFromJson(entry, "blocks");
  capture.machines = machinesFromJson(entry);
  capture.stalls = stallsFromJson(entry, source, capture.lines);
  // Written by this version and later, for --merge.
  if (entry.contains("frequency_mixed")) capture.frequencyMixed = flag(entry.at("frequency_mixed"), "frequency_mixed");
  require(!(capture.frequencyMixed && capture.frequencyHz), "frequency_hz of a mixed merge");
  if (entry.contains("pool") && !entry.at("pool").is_null()) {
    const Json& pool = entry.at("pool");
    capture.poolWithEvents = poolFromJson(member(pool, "with_events"), "pool.with_events");
    capture.poolWithoutEvents = poolFromJson(member(pool, "without_events"), "pool.without_events");
    require(capture.poolWithEvents && capture.poolWithoutEvents, "pool without both kinds");
    capture.eventTotalExact = decimalFrom(member(pool, "events_total"), "pool.events_total");
    std::uint64_t pooledLines = capture.poolWithEvents->count;
    addCount(pooledLines, capture.poolWithoutEvents->count, "the pool's counts");
    require(capture.poolWithEvents->count == capture.linesWithEvents && pooledLines == capture.lines,
            "the pool's counts do not add up to lines");
  }
  return capture;
}

/// True when `value` lies within [low, high], widened by `slack` of each
/// bound, for figures whose rounding may differ in the last bits.
bool within(double value, double low, double high, double slack = 0) {
  return value >= low - low * slack && value <= high + high * slack;
}

/// A mean is a sum divided by a count, in double: of equal drains it may
/// differ from them in its last bits, and a merge across counter frequencies
/// sums milliseconds.
constexpr double kMeanSlack = 1e-9;
/// A block's p50 and p99 are bucket middles, not clamped to the extremes.
constexpr double kBucketSlack = 1e-3;

/// The figures of one kind of drain agree with each other.
void requireOrdered(const std::optional<DrainFigures>& figures, const char* what) {
  if (!figures) return;
  require(figures->min <= figures->p50 && figures->p50 <= figures->p90 && figures->p90 <= figures->p99 &&
              figures->p99 <= figures->p999 && figures->p999 <= figures->max,
          std::string(what) + ": percentiles out of order");
  require(within(figures->mean, figures->min, figures->max, kMeanSlack),
          std::string(what) + ": mean outside [min, max]");
}

/// The drains of all lines are those of the lines with events and of the
/// lines without, pooled.
void requireKindsPool(const CaptureReport& capture) {
  if (!capture.drain) return;
  const DrainFigures& all = *capture.drain;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  double lowestMean = std::numeric_limits<double>::infinity();
  double highestMean = -std::numeric_limits<double>::infinity();
  for (const auto* kind : {&capture.withEvents, &capture.withoutEvents}) {
    if (!*kind) continue;
    min = std::min(min, (*kind)->min);
    max = std::max(max, (*kind)->max);
    lowestMean = std::min(lowestMean, (*kind)->mean);
    highestMean = std::max(highestMean, (*kind)->mean);
  }
  require(all.min == min && all.max == max, "drain_ms: min or max is not that of its kinds of lines");
  require(within(all.mean, lowestMean, highestMean, kMeanSlack), "drain_ms: mean outside its kinds' means");
}

/// The events: no line counts more than the largest, none with events
/// counts less than one.
void requireEventsAddUp(const CaptureReport& capture) {
  const bool none = capture.linesWithEvents == 0;
  require(none == (capture.eventMaxPerLine == 0) && none == (capture.eventTotal == 0),
          "events: total, max_per_line and lines_with_events disagree on whether there were any");
  // Rounding to double keeps the order of the exact counts.
  const auto most = static_cast<double>(static_cast<unsigned __int128>(capture.eventMaxPerLine) * capture.linesWithEvents);
  require(capture.eventTotal >= static_cast<double>(capture.eventMaxPerLine) &&
              capture.eventTotal >= static_cast<double>(capture.linesWithEvents) && capture.eventTotal <= most,
          "events: total outside [max_per_line, max_per_line x lines_with_events]");
  if (capture.poolWithEvents)
    require(static_cast<double>(capture.eventTotalExact) == capture.eventTotal,
            "pool.events_total is not events.total");
}

/// The line of the capture that the figures name last: that of the time
/// series' last point, which holds the last report line.
std::uint64_t lastLineOf(const CaptureReport& capture) {
  return capture.series.empty() ? 0 : capture.series.back().lastLine;
}

/// The time series covers every line, within the drains' extremes.
void requireSeries(const CaptureReport& capture) {
  require(capture.series.size() <= std::min<std::uint64_t>(capture.lines, TimeSeries::kBins) &&
              capture.series.empty() == (capture.lines == 0),
          "drain_series_ms: more points than lines, or than a series holds");
  std::uint64_t spanned = 0;
  for (const SeriesPoint& point : capture.series) {
    require(within(point.min, capture.drain->min, capture.drain->max) &&
                within(point.max, capture.drain->min, capture.drain->max),
            "drain_series_ms: a drain outside [min, max]");
    addCount(spanned, point.lastLine - point.firstLine + 1, "drain_series_ms");
  }
  require(spanned >= capture.lines, "drain_series_ms spans fewer lines than lines");
}

/// The worst drains are drains of the capture, the first of them its max.
void requireWorst(const CaptureReport& capture) {
  require(capture.worst.size() <= capture.lines, "more worst drains than lines");
  if (capture.worst.empty()) return;
  require(capture.worst.front().drainMs == capture.drain->max, "worst: the first is not drain_ms.max");
  for (const WorstFigure& drain : capture.worst) {
    require(drain.drainMs >= capture.drain->min, "worst: a drain below drain_ms.min");
    require(drain.line <= lastLineOf(capture), "worst: a line after the last line of drain_series_ms");
    require(drain.events <= capture.eventMaxPerLine, "worst: more events than events.max_per_line");
  }
}

/// The histogram's values and the units' figures lie within the extremes.
void requireWithinExtremes(const CaptureReport& capture) {
  if (!capture.drain) {
    require(capture.runs.empty() && capture.blocks.empty() && capture.machines.empty(),
            "runs, blocks or machines of a capture without lines");
    return;
  }
  const DrainFigures& all = *capture.drain;
  for (const WeightedValue& bucket : capture.histogram)
    require(within(bucket.value, all.min, all.max), "drain_histogram_ms: a value outside [min, max]");
  require(capture.runs.size() <= capture.lines && capture.machines.size() <= capture.lines &&
              capture.blocks.size() <= std::min<std::uint64_t>(capture.lines, BlockSeries::kBlocks),
          "more runs, blocks or machines than lines, or than a summary holds");
  const auto inRange = [&all](const UnitFigures& unit) {
    return within(unit.p50, all.min, all.max, kBucketSlack) && within(unit.p99, all.min, all.max, kBucketSlack);
  };
  require(std::all_of(capture.runs.begin(), capture.runs.end(), inRange) &&
              std::all_of(capture.blocks.begin(), capture.blocks.end(), inRange) &&
              std::all_of(capture.machines.begin(), capture.machines.end(),
                          [&inRange](const MachineUnit& machine) { return inRange(machine.figures); }),
          "runs, blocks or machines: a figure outside [min, max]");
}

/// The stalls kept are lines of the capture, within its extremes.
void requireStalls(const CaptureReport& capture) {
  if (!capture.stalls) return;
  for (const StallFigure& stall : capture.stalls->kept)
    require(stall.line <= lastLineOf(capture) && within(stall.drainMs, capture.drain->min, capture.drain->max),
            "stalls.kept: a line after the last line of drain_series_ms, or a drain outside [min, max]");
  for (const StallPattern& pattern : capture.stalls->patterns)
    require(pattern.lastLine <= lastLineOf(capture), "stalls.patterns: a line after the last line of drain_series_ms");
}

/// What a merge pools is what the figures say.
void requirePools(const CaptureReport& capture) {
  if (!capture.poolWithEvents) return;
  const auto matches = [](const DrainPool& pool, const std::optional<DrainFigures>& figures) {
    return pool.count == 0 || (pool.minMs == figures->min && pool.maxMs == figures->max);
  };
  require(matches(*capture.poolWithEvents, capture.withEvents) &&
              matches(*capture.poolWithoutEvents, capture.withoutEvents),
          "pool: min_ms or max_ms is not that of its kind of lines");
}

/// The figures of `capture`, each of the right type and range, agree with
/// each other as those that jsonSummary writes always do.
void requireConsistent(const CaptureReport& capture) {
  require(!capture.frequencyInferred || capture.frequencyHz, "frequency_inferred without frequency_hz");
  requireOrdered(capture.drain, "drain_ms");
  requireOrdered(capture.withEvents, "drain_ms_with_events");
  requireOrdered(capture.withoutEvents, "drain_ms_without_events");
  requireKindsPool(capture);
  requireEventsAddUp(capture);
  requireSeries(capture);
  requireWorst(capture);
  requireWithinExtremes(capture);
  requireStalls(capture);
  requirePools(capture);
}

}  // namespace

bool looksLikeJson(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{';
}

std::optional<std::vector<CaptureReport>> capturesFromJson(std::string_view text, const std::string& source,
                                                           std::string& error, std::size_t mostBytes) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  SummaryBuilder builder(mostBytes);
  if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true)) {
    error = source + (builder.refusal.empty()
                          ? std::string(": not a report capture, nor valid JSON")
                          : ": not a summary written by pollmeter-summary --json (" + builder.refusal + ")");
    return std::nullopt;
  }
  const Json& document = builder.document;
  std::vector<CaptureReport> captures;
  try {
    const Json& entries = member(document, "captures");
    require(entries.is_array(), "captures is not an array");
    for (const Json& entry : entries) {
      CaptureReport capture = captureFromJson(entry, source);
      requireConsistent(capture);
      captures.push_back(std::move(capture));
    }
  } catch (const std::exception& failure) {
    error = source + ": not a summary written by pollmeter-summary --json (" + failure.what() + ")";
    return std::nullopt;
  }
  return captures;
}
