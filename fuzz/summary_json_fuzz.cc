// libFuzzer target of the reader of JSON summaries, which come from other
// machines: arbitrary bytes read as a summary, and what it accepts merged,
// written and read back. Checks that an accepted summary's counts add up,
// that its merge is one too, and that what is written reads back. A
// violation aborts, which libFuzzer reports with the input that caused it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <string_view>

#include "formats/json_read.h"
#include "formats/json_write.h"
#include "model/merge.h"

namespace {

[[noreturn]] void violated(const char* what) {
  (void)std::fprintf(stderr, "summary reader: %s\n", what);
  std::abort();
}

std::uint64_t histogramTotal(const CaptureReport& capture) {
  return std::accumulate(capture.histogram.begin(), capture.histogram.end(), std::uint64_t{0},
                         [](std::uint64_t total, const WeightedValue& bucket) { return total + bucket.count; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto captures = capturesFromJson(text, "fuzz.json", error);
  if (!captures) {
    if (!error.starts_with("fuzz.json: ")) violated("a refusal without the file's name");
    return 0;
  }
  CaptureMerge merge(4);
  bool merged = true;
  for (const CaptureReport& capture : *captures) {
    if (histogramTotal(capture) != capture.lines) violated("a histogram that does not add up accepted");
    merged = merge.add(capture, error) && merged;
  }
  if (!merged) return 0;
  const CaptureReport pool = merge.result();
  if (histogramTotal(pool) != pool.lines) violated("a merge whose histogram does not add up");
  const auto again = capturesFromJson(jsonSummary({pool}, compare({pool, pool})), "again.json", error);
  if (!again) violated("a merge that does not read back");
  return 0;
}
