// The reader of JSON summaries, which come from other machines: the
// document is parsed by events, only the members a summary has are built,
// and what is built is checked against what jsonSummary writes.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "formats/json_read.h"
#include "formats/table.h"
#include "formats/texts.h"

namespace {

using Json = nlohmann::ordered_json;

/// The version of the layout that jsonSummary writes as the document's
/// "schema", and the newest that this reader reads.
constexpr std::uint64_t kSchema = 1;

/// How a document is laid out: as the version its "schema" names, or, with
/// none, as the summaries written before documents named one, which may
/// lack the members added later (kLaterMembers).
enum class Layout { kUnversioned, kSchema1 };

/// The members of a capture that a summary without a schema may lack, each
/// added after the first summaries were written; a document of schema 1
/// has every one, and each of its worst drains its "source".
constexpr std::array<const char*, 7> kLaterMembers = {"left_out", "runs",           "blocks", "machines",
                                                      "stalls",   "frequency_mixed", "pool"};

/// Members of these names make up a summary, at whatever depth; any other
/// member (a later version's, or padding) is skipped without being built.
/// "comparisons" is left out too: it is computed again from the captures.
const std::unordered_set<std::string>& summaryMembers() {
  static const std::unordered_set<std::string> names = {
      "schema", "captures", "name", "lines", "skipped", "left_out", "heap_summary_lines", "error_report_lines",
      "first_error", "first_error_line", "truncated_last_line", "frequency_hz", "frequency_inferred", "drain_ms",
      "drain_ms_with_events", "drain_ms_without_events", "min", "p50", "p90", "p99", "p999", "max", "mean",
      "events", "total", "max_per_line", "lines_with_events", "worst", "line", "source", "drain_histogram_ms",
      "drain_series_ms", "runs", "blocks", "machines", "stalls", "factor", "bar_ms", "count", "kept", "patterns",
      "period_lines", "period_s", "typical_ms", "seen", "first_line", "last_line", "frequency_mixed", "pool",
      "with_events", "without_events", "events_total", "min_ms", "max_ms", "sum_ms", "sum_ticks", "histogram_ms"};
  return names;
}

/// True when `value` is a "schema" of a layout this reader reads.
bool readableSchema(const Json& value) { return value.is_number_unsigned() && value.get<std::uint64_t>() == kSchema; }

/// Builds the DOM of a summary from the parser's events, within bounds that
/// hold whatever the shape of the input: nesting at most kDeepest levels,
/// members of other names skipped unbuilt, and at most `mostBytes` of
/// values built (an estimate that counts each value's slot twice, for the
/// growth of the array or object that holds it). A document's "schema"
/// comes first, as jsonSummary writes it: one this reader does not read
/// stops the parse there, before a layout it does not know is built.
class SummaryBuilder final : public nlohmann::json_sax<Json> {
 public:
  /// Deeper than any summary: a nesting that only costs memory.
  static constexpr std::size_t kDeepest = 8;

  // Not noexcept: an empty document's constructor is not declared so.
  explicit SummaryBuilder(std::size_t mostBytes) noexcept(false) : mostBytes_(mostBytes) {}

  /// The document built; meaningful once the parse succeeded, and its
  /// "schema" once the parse stopped at it.
  Json document;
  /// Why the parse stopped on a bound; none for a syntax error.
  std::optional<std::string> refusal;
  /// The parse stopped at a "schema" this reader does not read.
  bool stoppedAtSchema = false;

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
  /// The value that comes next is the document's own "schema".
  bool atSchema() const { return open_.size() == 1 && open_.front()->is_object() && key_ == "schema"; }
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
    const bool schema = atSchema();
    const Json* placed = place(std::move(value));
    stoppedAtSchema = schema && !readableSchema(*placed);
    return !stoppedAtSchema;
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

/// The layout of `document` by its "schema"; nullopt, with `error` set to
/// what follows the file's name in the message, when it names a version
/// this reader does not read.
std::optional<Layout> layoutOf(const Json& document, std::string& error) {
  if (!document.is_object() || !document.contains("schema")) return Layout::kUnversioned;
  const Json& schema = document.at("schema");
  if (readableSchema(schema)) return Layout::kSchema1;
  if (schema.is_number_unsigned() && schema.get<std::uint64_t>() > kSchema)
    error = "written by a newer pollmeter (schema " + std::to_string(schema.get<std::uint64_t>()) +
            "); this one reads schema " + std::to_string(kSchema) + " and summaries without a schema";
  else
    error = "not a summary written by pollmeter-summary --json (schema " +
            printable(schema.dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 40)) +
            " is not a version, a whole number from 1)";
  return std::nullopt;
}

/// True when `holds`; otherwise false, with `error` set to `why`.
bool check(bool holds, std::string_view why, std::string& error) {
  if (!holds) error = why;
  return holds;
}

/// True when `holds`; otherwise false, with `error` set to `what` `why`.
bool check(bool holds, std::string_view what, std::string_view why, std::string& error) {
  if (!holds) error = std::string(what).append(why);
  return holds;
}

/// `object`'s member `key`; nullptr, with `error` set, when it has none.
const Json* member(const Json& object, const char* key, std::string& error) {
  if (!check(object.is_object() && object.contains(key), "no ", key, error)) return nullptr;
  return &object.at(key);
}

/// What `read` makes of `object`'s member `key`, named `what` in a message.
template <typename Read>
auto readMember(const Json& object, const char* key, const char* what, Read read, std::string& error)
    -> decltype(read(object, what, error)) {
  const Json* value = member(object, key, error);
  if (value == nullptr) return std::nullopt;
  return read(*value, what, error);
}

std::optional<std::uint64_t> countOf(const Json& value, const char* what, std::string& error) {
  if (!check(value.is_number_unsigned(), what, " is not a count", error)) return std::nullopt;
  return value.get<std::uint64_t>();
}

std::optional<std::int64_t> nonNegative(const Json& value, const char* what, std::string& error) {
  if (!check(value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX), what,
             " is not a non-negative integer", error))
    return std::nullopt;
  return value.get<std::int64_t>();
}

/// A figure in ms: a finite number, not negative.
std::optional<double> milliseconds(const Json& value, const char* what, std::string& error) {
  if (!check(value.is_number(), what, " is not a number", error)) return std::nullopt;
  const double number = value.get<double>();
  if (!check(std::isfinite(number) && number >= 0, what, " is out of range", error)) return std::nullopt;
  return number;
}

std::optional<bool> flag(const Json& value, const char* what, std::string& error) {
  if (!check(value.is_boolean(), what, " is not true or false", error)) return std::nullopt;
  return value.get<bool>();
}

std::optional<std::string> text(const Json& value, const char* what, std::string& error) {
  if (!check(value.is_string(), what, " is not a string", error)) return std::nullopt;
  return value.get<std::string>();
}

/// Adds `more` to `total`, which must not overflow: a count of lines.
bool addCount(std::uint64_t& total, std::uint64_t more, const char* what, std::string& error) {
  if (!check(total <= UINT64_MAX - more, what, " overflows", error)) return false;
  total += more;
  return true;
}

std::optional<unsigned __int128> decimalFrom(const Json& value, const char* what, std::string& error) {
  if (!check(value.is_string(), what, " is not a decimal string", error)) return std::nullopt;
  const auto& digits = value.get_ref<const std::string&>();
  if (!check(!digits.empty() && digits.size() <= 39, what, " is not a decimal number", error)) return std::nullopt;
  unsigned __int128 number = 0;
  for (const char c : digits) {
    if (!check(c >= '0' && c <= '9', what, " is not a decimal number", error)) return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    if (!check(number <= (~static_cast<unsigned __int128>(0) - digit) / 10, what, " overflows", error))
      return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

/// [value, count] pairs in increasing value order (strictly, when
/// `strictly`), counts > 0, appended to `into`; returns their total.
std::optional<std::uint64_t> readHistogram(const Json& array, std::vector<WeightedValue>& into, const char* what,
                                           bool strictly, std::string& error) {
  if (!check(array.is_array(), what, " is not an array", error)) return std::nullopt;
  std::uint64_t total = 0;
  for (const Json& bucket : array) {
    if (!check(bucket.is_array() && bucket.size() == 2, what, " holds something other than [ms, count]", error))
      return std::nullopt;
    const std::optional<double> value = milliseconds(bucket[0], what, error);
    const std::optional<std::uint64_t> count = value ? countOf(bucket[1], what, error) : std::nullopt;
    if (!count || !check(*count > 0, what, " holds an empty bucket", error) ||
        !check(into.empty() || into.back().value < *value || (!strictly && into.back().value == *value), what,
               " out of order", error) ||
        !addCount(total, *count, what, error))
      return std::nullopt;
    into.push_back({*value, *count});
  }
  return total;
}

/// One kind of lines' pool for --merge, read from an object.
std::optional<DrainPool> poolFromJson(const Json& json, const char* what, std::string& error) {
  DrainPool pool;
  const std::optional<std::uint64_t> count = readMember(json, "count", what, countOf, error);
  const std::optional<double> minMs = count ? readMember(json, "min_ms", what, milliseconds, error) : std::nullopt;
  const std::optional<double> maxMs = minMs ? readMember(json, "max_ms", what, milliseconds, error) : std::nullopt;
  const std::optional<double> sumMs = maxMs ? readMember(json, "sum_ms", what, milliseconds, error) : std::nullopt;
  const Json* sumTicks = sumMs ? member(json, "sum_ticks", error) : nullptr;
  if (sumTicks == nullptr) return std::nullopt;
  pool.count = *count;
  pool.minMs = *minMs;
  pool.maxMs = *maxMs;
  pool.sumMs = *sumMs;
  pool.sumTicks.reset();
  if (!sumTicks->is_null()) {
    pool.sumTicks = decimalFrom(*sumTicks, what, error);
    if (!pool.sumTicks) return std::nullopt;
  }
  const Json* histogram = member(json, "histogram_ms", error);
  const std::optional<std::uint64_t> total =
      histogram ? readHistogram(*histogram, pool.histogram, what, true, error) : std::nullopt;
  if (!total || !check(*total == pool.count, what, ": the histogram's counts do not add up to its count", error) ||
      !check(pool.count == 0 || pool.minMs <= pool.maxMs, what, ": min above max", error))
    return std::nullopt;
  return pool;
}

/// One kind of drain's figures, read from an object.
std::optional<DrainFigures> figuresFromJson(const Json& json, const char* what, std::string& error) {
  DrainFigures figures{};
  const std::pair<const char*, double DrainFigures::*> fields[] = {
      {"min", &DrainFigures::min}, {"p50", &DrainFigures::p50},   {"p90", &DrainFigures::p90},
      {"p99", &DrainFigures::p99}, {"p999", &DrainFigures::p999}, {"max", &DrainFigures::max},
      {"mean", &DrainFigures::mean}};
  for (const auto& [key, field] : fields) {
    const std::optional<double> value = readMember(json, key, what, milliseconds, error);
    if (!value) return std::nullopt;
    figures.*field = *value;
  }
  return figures;
}

/// The programs' texts left out, read back.
std::optional<LeftOutLines> leftOutFromJson(const Json& value, std::string& error) {
  LeftOutLines leftOut;
  const auto heapSummary = readMember(value, "heap_summary_lines", "heap_summary_lines", countOf, error);
  const auto errorReport =
      heapSummary ? readMember(value, "error_report_lines", "error_report_lines", countOf, error) : std::nullopt;
  const Json* firstError = errorReport ? member(value, "first_error", error) : nullptr;
  if (firstError == nullptr) return std::nullopt;
  leftOut.heapSummary = *heapSummary;
  leftOut.errorReport = *errorReport;
  if (firstError->is_null()) return leftOut;
  const std::optional<std::string> line = text(*firstError, "first_error", error);
  const auto lineNumber =
      line ? readMember(value, "first_error_line", "first_error_line", countOf, error) : std::nullopt;
  if (!lineNumber) return std::nullopt;
  leftOut.firstError = printable(line->substr(0, 200));
  leftOut.firstErrorLine = *lineNumber;
  return leftOut;
}

/// [p50 ms, p99 ms] of a unit, p50 not above p99; `what` names its list.
std::optional<UnitFigures> unitOf(const Json& p50, const Json& p99, const char* what, std::string& error) {
  const std::optional<double> median = milliseconds(p50, what, error);
  const std::optional<double> tail = median ? milliseconds(p99, what, error) : std::nullopt;
  if (!tail || !check(*median <= *tail, what, ": p50 above p99", error)) return std::nullopt;
  return UnitFigures{*median, *tail};
}

/// A capture's units read back: [[p50 ms, p99 ms], ...]; none when the
/// entry has no `key` (kLaterMembers).
std::optional<std::vector<UnitFigures>> unitsFromJson(const Json& entry, const char* key, std::string& error) {
  std::vector<UnitFigures> units;
  if (!entry.contains(key)) return units;
  const Json& array = entry.at(key);
  if (!check(array.is_array(), key, " is not an array", error)) return std::nullopt;
  for (const Json& unit : array) {
    if (!check(unit.is_array() && unit.size() == 2, key, " holds something other than [p50, p99]", error))
      return std::nullopt;
    const std::optional<UnitFigures> figures = unitOf(unit[0], unit[1], key, error);
    if (!figures) return std::nullopt;
    units.push_back(*figures);
  }
  return units;
}

/// A fleet's machines as [name, p50 ms, p99 ms]; none when `entry` has no
/// "machines" (kLaterMembers).
std::optional<std::vector<MachineUnit>> machinesFromJson(const Json& entry, std::string& error) {
  std::vector<MachineUnit> machines;
  if (!entry.contains("machines")) return machines;
  const Json& array = entry.at("machines");
  if (!check(array.is_array(), "machines is not an array", error)) return std::nullopt;
  for (const Json& machine : array) {
    if (!check(machine.is_array() && machine.size() == 3 && machine[0].is_string(),
               "machines holds something other than [name, p50, p99]", error))
      return std::nullopt;
    const std::optional<UnitFigures> figures = unitOf(machine[1], machine[2], "machines", error);
    if (!figures) return std::nullopt;
    machines.push_back({machine[0].get<std::string>(), *figures});
  }
  return machines;
}

/// A stall pattern read back; `source` names the document it came from.
std::optional<StallPattern> patternFromJson(const Json& json, const std::string& source, std::string& error) {
  const Json* period = member(json, "period_lines", error);
  if (period == nullptr ||
      !check(period->is_number() && std::isfinite(period->get<double>()) && period->get<double>() >= kShortestPeriod,
             "stalls.patterns period_lines is out of range", error))
    return std::nullopt;
  const auto typical = readMember(json, "typical_ms", "stalls.patterns typical_ms", milliseconds, error);
  const auto seen = typical ? readMember(json, "seen", "stalls.patterns seen", countOf, error) : std::nullopt;
  const auto first = seen ? readMember(json, "first_line", "stalls.patterns first_line", countOf, error) : std::nullopt;
  const auto last = first ? readMember(json, "last_line", "stalls.patterns last_line", countOf, error) : std::nullopt;
  if (!last || !check(*seen > 0 && *first > 0 && *first <= *last, "stalls.patterns lines out of order", error))
    return std::nullopt;
  StallPattern pattern{period->get<double>(), *typical, *seen, *first, *last, {}};
  const Json* from = member(json, "source", error);
  if (from == nullptr) return std::nullopt;
  if (from->is_null()) return pattern;
  const std::optional<std::string> name = text(*from, "stalls.patterns source", error);
  if (!name) return std::nullopt;
  pattern.source = printable(source + ":" + *name);
  return pattern;
}

/// The stalls kept, [line, ms] in line order, none below the bar.
bool readKeptStalls(const Json& kept, StallFigures& stalls, std::string& error) {
  if (!check(kept.is_array() && kept.size() <= stalls.count && kept.size() <= kStallsKept,
             "stalls.kept is not an array of at most stalls.count", error))
    return false;
  for (const Json& stall : kept) {
    if (!check(stall.is_array() && stall.size() == 2, "stalls.kept holds something other than [line, ms]", error))
      return false;
    const std::optional<std::uint64_t> line = countOf(stall[0], "stalls.kept", error);
    const std::optional<double> drain = line ? milliseconds(stall[1], "stalls.kept", error) : std::nullopt;
    if (!drain ||
        !check(*line > 0 && (stalls.kept.empty() || stalls.kept.back().line < *line) &&
                   (!stalls.barMs || *drain >= *stalls.barMs * (1 - 1e-3)),
               "stalls.kept out of order or below the bar", error))
      return false;
    stalls.kept.push_back({*line, *drain});
  }
  return true;
}

/// A capture's stalls read back into `capture`: none when the entry's are
/// null, or it has none (kLaterMembers).
bool readStalls(const Json& entry, const std::string& source, CaptureReport& capture, std::string& error) {
  if (!entry.contains("stalls") || entry.at("stalls").is_null()) return true;
  const Json& json = entry.at("stalls");
  StallFigures stalls;
  const Json* bar = member(json, "bar_ms", error);
  if (bar == nullptr) return false;
  if (!bar->is_null()) {
    stalls.barMs = milliseconds(*bar, "stalls.bar_ms", error);
    if (!stalls.barMs) return false;
  }
  const std::optional<std::uint64_t> count = readMember(json, "count", "stalls.count", countOf, error);
  if (!count || !check(*count <= capture.lines, "more stalls than lines", error)) return false;
  stalls.count = *count;
  const Json* kept = member(json, "kept", error);
  if (kept == nullptr || !readKeptStalls(*kept, stalls, error)) return false;
  const Json* patterns = member(json, "patterns", error);
  if (patterns == nullptr ||
      !check(patterns->is_array() && patterns->size() <= kMostMergedPatterns, "stalls.patterns is not an array", error))
    return false;
  for (const Json& each : *patterns) {
    std::optional<StallPattern> pattern = patternFromJson(each, source, error);
    if (!pattern || !check(pattern->seen <= stalls.count, "a stall pattern of more stalls than stalls.count", error))
      return false;
    stalls.patterns.push_back(std::move(*pattern));
  }
  capture.stalls = std::move(stalls);
  return true;
}

/// Whether a capture of schema 1 has every member of kLaterMembers, and each
/// of its worst drains a "source"; a summary without a schema may lack them.
bool hasLaterMembers(const Json& entry, Layout layout, std::string& error) {
  if (layout == Layout::kUnversioned) return true;
  for (const char* key : kLaterMembers)
    if (!check(entry.contains(key), "no ", key, error)) return false;
  const Json* worst = member(entry, "worst", error);
  return worst != nullptr && check(worst->is_array(), "worst is not an array", error) &&
         std::all_of(worst->begin(), worst->end(), [&error](const Json& drain) {
           return check(drain.is_object() && drain.contains("source"), "no worst source", error);
         });
}

/// The capture's name, counts of lines and counter frequency.
bool readLines(const Json& entry, const std::string& source, CaptureReport& capture, std::string& error) {
  const auto name = readMember(entry, "name", "name", text, error);
  const auto lines = name ? readMember(entry, "lines", "lines", countOf, error) : std::nullopt;
  const auto skipped = lines ? readMember(entry, "skipped", "skipped", countOf, error) : std::nullopt;
  if (!skipped) return false;
  capture.name = printable(source + ":" + *name);
  capture.lines = *lines;
  capture.skipped = *skipped;
  if (entry.contains("left_out")) {
    std::optional<LeftOutLines> leftOut = leftOutFromJson(entry.at("left_out"), error);
    if (!leftOut) return false;
    capture.leftOut = std::move(*leftOut);
  }
  const auto truncated = readMember(entry, "truncated_last_line", "truncated_last_line", flag, error);
  const Json* frequency = truncated ? member(entry, "frequency_hz", error) : nullptr;
  if (frequency == nullptr) return false;
  capture.truncatedLastLine = *truncated;
  if (!frequency->is_null()) {
    capture.frequencyHz = nonNegative(*frequency, "frequency_hz", error);
    if (!capture.frequencyHz || !check(*capture.frequencyHz > 0, "frequency_hz is 0", error)) return false;
  }
  const auto inferred = readMember(entry, "frequency_inferred", "frequency_inferred", flag, error);
  if (!inferred) return false;
  capture.frequencyInferred = *inferred;
  return true;
}

/// Reads the drain figures of `key` into `into`: none when they are null.
bool readFigures(const Json& entry, const char* key, std::optional<DrainFigures>& into, std::string& error) {
  const Json* json = member(entry, key, error);
  if (json == nullptr) return false;
  if (json->is_null()) return true;
  into = figuresFromJson(*json, key, error);
  return into.has_value();
}

/// The drains' figures of each kind and the events, present as the lines
/// say they must be.
bool readDrains(const Json& entry, CaptureReport& capture, std::string& error) {
  if (!readFigures(entry, "drain_ms", capture.drain, error) ||
      !readFigures(entry, "drain_ms_with_events", capture.withEvents, error) ||
      !readFigures(entry, "drain_ms_without_events", capture.withoutEvents, error))
    return false;
  const Json* events = member(entry, "events", error);
  const Json* total = events ? member(*events, "total", error) : nullptr;
  if (total == nullptr ||
      !check(total->is_number_unsigned() ||
                 (total->is_number_float() && std::isfinite(total->get<double>()) && total->get<double>() >= 0),
             "events.total is not a count", error))
    return false;
  capture.eventTotal = total->get<double>();
  const auto most = readMember(*events, "max_per_line", "events.max_per_line", nonNegative, error);
  const auto withEvents =
      most ? readMember(*events, "lines_with_events", "events.lines_with_events", countOf, error) : std::nullopt;
  if (!withEvents) return false;
  capture.eventMaxPerLine = *most;
  capture.linesWithEvents = *withEvents;
  return check(capture.linesWithEvents <= capture.lines, "more lines with events than lines", error) &&
         check(capture.drain.has_value() == (capture.lines > 0), "drain_ms does not match lines", error) &&
         check(capture.withEvents.has_value() == (capture.linesWithEvents > 0),
               "drain_ms_with_events does not match events.lines_with_events", error) &&
         check(capture.withoutEvents.has_value() == (capture.linesWithEvents < capture.lines),
               "drain_ms_without_events does not match lines", error);
}

/// One of the worst drains; its source is the capture's when it names none.
std::optional<WorstFigure> worstFromJson(const Json& drain, const std::string& source, const CaptureReport& capture,
                                         std::string& error) {
  const auto line = readMember(drain, "line", "worst line", countOf, error);
  const auto ms = line ? readMember(drain, "drain_ms", "worst drain_ms", milliseconds, error) : std::nullopt;
  const auto events = ms ? readMember(drain, "events", "worst events", nonNegative, error) : std::nullopt;
  if (!events) return std::nullopt;
  WorstFigure figure{*line, *ms, *events, capture.name};
  if (drain.contains("source")) {
    const std::optional<std::string> from = text(drain.at("source"), "worst source", error);
    if (!from) return std::nullopt;
    figure.source = printable(source + ":" + *from);
  }
  if (!check(figure.line > 0, "worst line 0", error) ||
      !check(capture.worst.empty() || capture.worst.back().drainMs >= figure.drainMs, "worst out of order", error))
    return std::nullopt;
  return figure;
}

/// The worst drains, worst first.
bool readWorst(const Json& entry, const std::string& source, CaptureReport& capture, std::string& error) {
  const Json* worst = member(entry, "worst", error);
  if (worst == nullptr || !check(worst->is_array(), "worst is not an array", error)) return false;
  for (const Json& drain : *worst) {
    std::optional<WorstFigure> figure = worstFromJson(drain, source, capture, error);
    if (!figure) return false;
    capture.worst.push_back(std::move(*figure));
  }
  return true;
}

/// The histogram of every drain, adding up to the lines, and the time
/// series of [first line, last line, min ms, max ms] in line order.
bool readHistogramAndSeries(const Json& entry, CaptureReport& capture, std::string& error) {
  const Json* histogram = member(entry, "drain_histogram_ms", error);
  const std::optional<std::uint64_t> total =
      histogram ? readHistogram(*histogram, capture.histogram, "drain_histogram_ms", false, error) : std::nullopt;
  if (!total || !check(*total == capture.lines, "drain_histogram_ms does not add up to lines", error)) return false;
  const Json* series = member(entry, "drain_series_ms", error);
  if (series == nullptr || !check(series->is_array(), "drain_series_ms is not an array", error)) return false;
  for (const Json& point : *series) {
    if (!check(point.is_array() && point.size() == 4,
               "drain_series_ms holds something other than [first, last, min, max]", error))
      return false;
    const auto first = countOf(point[0], "drain_series_ms", error);
    const auto last = first ? countOf(point[1], "drain_series_ms", error) : std::nullopt;
    const auto min = last ? milliseconds(point[2], "drain_series_ms", error) : std::nullopt;
    const auto max = min ? milliseconds(point[3], "drain_series_ms", error) : std::nullopt;
    if (!max || !check(*first > 0 && *first <= *last && *min <= *max &&
                           (capture.series.empty() || capture.series.back().lastLine < *first),
                       "drain_series_ms out of order", error))
      return false;
    capture.series.push_back({*first, *last, *min, *max});
  }
  return true;
}

/// The units of a later comparison: runs (a summary that kept none is one
/// run of its own figures), blocks and machines.
bool readUnits(const Json& entry, CaptureReport& capture, std::string& error) {
  std::optional<std::vector<UnitFigures>> runs = unitsFromJson(entry, "runs", error);
  std::optional<std::vector<UnitFigures>> blocks = runs ? unitsFromJson(entry, "blocks", error) : std::nullopt;
  std::optional<std::vector<MachineUnit>> machines = blocks ? machinesFromJson(entry, error) : std::nullopt;
  if (!machines) return false;
  capture.runs = std::move(*runs);
  if (capture.runs.empty() && capture.drain) capture.runs.push_back({capture.drain->p50, capture.drain->p99});
  capture.blocks = std::move(*blocks);
  capture.machines = std::move(*machines);
  return true;
}

/// What --merge pools: none when the pool is null, or the entry has none
/// (kLaterMembers); its counts those of the lines.
bool readPool(const Json& entry, CaptureReport& capture, std::string& error) {
  if (entry.contains("frequency_mixed")) {
    const std::optional<bool> mixed = flag(entry.at("frequency_mixed"), "frequency_mixed", error);
    if (!mixed) return false;
    capture.frequencyMixed = *mixed;
  }
  if (!check(!(capture.frequencyMixed && capture.frequencyHz), "frequency_hz of a mixed merge", error)) return false;
  if (!entry.contains("pool") || entry.at("pool").is_null()) return true;
  const Json& pool = entry.at("pool");
  const Json* withEvents = member(pool, "with_events", error);
  const Json* withoutEvents = withEvents ? member(pool, "without_events", error) : nullptr;
  if (withoutEvents == nullptr ||
      !check(!withEvents->is_null() && !withoutEvents->is_null(), "pool without both kinds", error))
    return false;
  capture.poolWithEvents = poolFromJson(*withEvents, "pool.with_events", error);
  if (capture.poolWithEvents) capture.poolWithoutEvents = poolFromJson(*withoutEvents, "pool.without_events", error);
  const auto eventsTotal = capture.poolWithoutEvents
                               ? readMember(pool, "events_total", "pool.events_total", decimalFrom, error)
                               : std::nullopt;
  if (!eventsTotal) return false;
  capture.eventTotalExact = *eventsTotal;
  std::uint64_t pooledLines = capture.poolWithEvents->count;
  return addCount(pooledLines, capture.poolWithoutEvents->count, "the pool's counts", error) &&
         check(capture.poolWithEvents->count == capture.linesWithEvents && pooledLines == capture.lines,
               "the pool's counts do not add up to lines", error);
}

/// One capture of the document, each field of the right type and range,
/// named "SOURCE:NAME".
std::optional<CaptureReport> captureFromJson(const Json& entry, const std::string& source, Layout layout,
                                             std::string& error) {
  CaptureReport capture;
  if (!check(entry.is_object(), "a capture is not an object", error) || !hasLaterMembers(entry, layout, error) ||
      !readLines(entry, source, capture, error) || !readDrains(entry, capture, error) ||
      !readWorst(entry, source, capture, error) || !readHistogramAndSeries(entry, capture, error) ||
      !readUnits(entry, capture, error) || !readStalls(entry, source, capture, error) ||
      !readPool(entry, capture, error))
    return std::nullopt;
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
bool ordered(const std::optional<DrainFigures>& figures, const char* what, std::string& error) {
  if (!figures) return true;
  return check(figures->min <= figures->p50 && figures->p50 <= figures->p90 && figures->p90 <= figures->p99 &&
                   figures->p99 <= figures->p999 && figures->p999 <= figures->max,
               what, ": percentiles out of order", error) &&
         check(within(figures->mean, figures->min, figures->max, kMeanSlack), what, ": mean outside [min, max]", error);
}

/// The drains of all lines are those of the lines with events and of the
/// lines without, pooled.
bool kindsPool(const CaptureReport& capture, std::string& error) {
  if (!capture.drain) return true;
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
  return check(all.min == min && all.max == max, "drain_ms: min or max is not that of its kinds of lines", error) &&
         check(within(all.mean, lowestMean, highestMean, kMeanSlack), "drain_ms: mean outside its kinds' means", error);
}

/// The events: no line counts more than the largest, none with events
/// counts less than one.
bool eventsAddUp(const CaptureReport& capture, std::string& error) {
  const bool none = capture.linesWithEvents == 0;
  // Rounding to double keeps the order of the exact counts.
  const auto most = static_cast<double>(static_cast<unsigned __int128>(capture.eventMaxPerLine) * capture.linesWithEvents);
  return check(none == (capture.eventMaxPerLine == 0) && none == (capture.eventTotal == 0),
               "events: total, max_per_line and lines_with_events disagree on whether there were any", error) &&
         check(capture.eventTotal >= static_cast<double>(capture.eventMaxPerLine) &&
                   capture.eventTotal >= static_cast<double>(capture.linesWithEvents) && capture.eventTotal <= most,
               "events: total outside [max_per_line, max_per_line x lines_with_events]", error) &&
         check(!capture.poolWithEvents || static_cast<double>(capture.eventTotalExact) == capture.eventTotal,
               "pool.events_total is not events.total", error);
}

/// The line of the capture that the figures name last: that of the time
/// series' last point, which holds the last report line.
std::uint64_t lastLineOf(const CaptureReport& capture) {
  return capture.series.empty() ? 0 : capture.series.back().lastLine;
}

/// The time series covers every line, within the drains' extremes.
bool seriesCovers(const CaptureReport& capture, std::string& error) {
  if (!check(capture.series.size() <= std::min<std::uint64_t>(capture.lines, TimeSeries::kBins) &&
                 capture.series.empty() == (capture.lines == 0),
             "drain_series_ms: more points than lines, or than a series holds", error))
    return false;
  std::uint64_t spanned = 0;
  const auto fits = [&capture, &spanned, &error](const SeriesPoint& point) {
    return check(within(point.min, capture.drain->min, capture.drain->max) &&
                     within(point.max, capture.drain->min, capture.drain->max),
                 "drain_series_ms: a drain outside [min, max]", error) &&
           addCount(spanned, point.lastLine - point.firstLine + 1, "drain_series_ms", error);
  };
  return std::all_of(capture.series.begin(), capture.series.end(), fits) &&
         check(spanned >= capture.lines, "drain_series_ms spans fewer lines than lines", error);
}

/// The worst drains are drains of the capture, the first of them its max.
bool worstAreDrains(const CaptureReport& capture, std::string& error) {
  if (!check(capture.worst.size() <= capture.lines, "more worst drains than lines", error)) return false;
  if (capture.worst.empty()) return true;
  if (!check(capture.worst.front().drainMs == capture.drain->max, "worst: the first is not drain_ms.max", error))
    return false;
  return std::all_of(capture.worst.begin(), capture.worst.end(), [&capture, &error](const WorstFigure& drain) {
    return check(drain.drainMs >= capture.drain->min, "worst: a drain below drain_ms.min", error) &&
           check(drain.line <= lastLineOf(capture), "worst: a line after the last line of drain_series_ms", error) &&
           check(drain.events <= capture.eventMaxPerLine, "worst: more events than events.max_per_line", error);
  });
}

/// The histogram's values and the units' figures lie within the extremes.
bool withinExtremes(const CaptureReport& capture, std::string& error) {
  if (!capture.drain)
    return check(capture.runs.empty() && capture.blocks.empty() && capture.machines.empty(),
                 "runs, blocks or machines of a capture without lines", error);
  const DrainFigures& all = *capture.drain;
  const bool histogramWithin = std::all_of(capture.histogram.begin(), capture.histogram.end(),
                                           [&all](const WeightedValue& bucket) {
                                             return within(bucket.value, all.min, all.max);
                                           });
  const auto inRange = [&all](const UnitFigures& unit) {
    return within(unit.p50, all.min, all.max, kBucketSlack) && within(unit.p99, all.min, all.max, kBucketSlack);
  };
  return check(histogramWithin, "drain_histogram_ms: a value outside [min, max]", error) &&
         check(capture.runs.size() <= capture.lines && capture.machines.size() <= capture.lines &&
                   capture.blocks.size() <= std::min<std::uint64_t>(capture.lines, BlockSeries::kBlocks),
               "more runs, blocks or machines than lines, or than a summary holds", error) &&
         check(std::all_of(capture.runs.begin(), capture.runs.end(), inRange) &&
                   std::all_of(capture.blocks.begin(), capture.blocks.end(), inRange) &&
                   std::all_of(capture.machines.begin(), capture.machines.end(),
                               [&inRange](const MachineUnit& machine) { return inRange(machine.figures); }),
               "runs, blocks or machines: a figure outside [min, max]", error);
}

/// The stalls kept are lines of the capture, within its extremes.
bool stallsAreLines(const CaptureReport& capture, std::string& error) {
  if (!capture.stalls) return true;
  const StallFigures& stalls = *capture.stalls;
  return check(std::all_of(stalls.kept.begin(), stalls.kept.end(),
                           [&capture](const StallFigure& stall) {
                             return stall.line <= lastLineOf(capture) &&
                                    within(stall.drainMs, capture.drain->min, capture.drain->max);
                           }),
               "stalls.kept: a line after the last line of drain_series_ms, or a drain outside [min, max]", error) &&
         check(std::all_of(stalls.patterns.begin(), stalls.patterns.end(),
                           [&capture](const StallPattern& pattern) { return pattern.lastLine <= lastLineOf(capture); }),
               "stalls.patterns: a line after the last line of drain_series_ms", error);
}

/// What a merge pools is what the figures say.
bool poolsMatch(const CaptureReport& capture, std::string& error) {
  if (!capture.poolWithEvents) return true;
  const auto matches = [](const DrainPool& pool, const std::optional<DrainFigures>& figures) {
    return pool.count == 0 || (pool.minMs == figures->min && pool.maxMs == figures->max);
  };
  return check(matches(*capture.poolWithEvents, capture.withEvents) &&
                   matches(*capture.poolWithoutEvents, capture.withoutEvents),
               "pool: min_ms or max_ms is not that of its kind of lines", error);
}

/// The figures of `capture`, each of the right type and range, agree with
/// each other as those that jsonSummary writes always do.
bool consistent(const CaptureReport& capture, std::string& error) {
  return check(!capture.frequencyInferred || capture.frequencyHz, "frequency_inferred without frequency_hz", error) &&
         ordered(capture.drain, "drain_ms", error) && ordered(capture.withEvents, "drain_ms_with_events", error) &&
         ordered(capture.withoutEvents, "drain_ms_without_events", error) && kindsPool(capture, error) &&
         eventsAddUp(capture, error) && seriesCovers(capture, error) && worstAreDrains(capture, error) &&
         withinExtremes(capture, error) && stallsAreLines(capture, error) && poolsMatch(capture, error);
}

/// The captures of `document`, laid out as `layout`; nullopt, with `error`
/// set to why it is not a summary, at the first capture that is not one.
std::optional<std::vector<CaptureReport>> capturesOf(const Json& document, const std::string& source, Layout layout,
                                                     std::string& error) {
  const Json* entries = member(document, "captures", error);
  if (entries == nullptr || !check(entries->is_array(), "captures is not an array", error)) return std::nullopt;
  std::vector<CaptureReport> captures;
  for (const Json& entry : *entries) {
    std::optional<CaptureReport> capture = captureFromJson(entry, source, layout, error);
    if (!capture || !consistent(*capture, error)) return std::nullopt;
    captures.push_back(std::move(*capture));
  }
  return captures;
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
  const std::string notASummary = source + ": not a summary written by pollmeter-summary --json (";
  SummaryBuilder builder(mostBytes);
  // The parser reports what it finds wrong to the builder, not by throwing.
  const bool parsed =
      Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!parsed && !builder.stoppedAtSchema) {
    error = builder.refusal ? notASummary + *builder.refusal + ")" : source + ": not a report capture, nor valid JSON";
    return std::nullopt;
  }
  std::string why;
  const std::optional<Layout> layout = layoutOf(builder.document, why);
  if (!layout) {
    error = source + ": " + why;
    return std::nullopt;
  }
  std::optional<std::vector<CaptureReport>> captures = capturesOf(builder.document, source, *layout, why);
  if (!captures) error = notASummary + why + ")";
  return captures;
}
