// Environment: writes its captures under the temporary directory.
#include "model/capture_parts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "formats/json_write.h"
#include "model/capture_reader.h"

namespace {

namespace fs = std::filesystem;

/// A capture at 1 GHz long enough for the time series to merge its bins,
/// with hitches, events, CR LF, blank and (when `invalid`) foreign lines.
std::string mixedCapture(bool invalid) {
  std::string text;
  char room[48];
  char line[128];
  for (int i = 1; i <= 5000; ++i) {
    // 7919 and 5000 share no factor, so the 5000 lines take each value from 7000 to 11999 once
    // before the hitches are scaled up.
    std::int64_t ticks = 7000 + (i * 7919) % 5000;
    // Five lines become hitches, at multiples of 997. The first has 7243 ticks, which become
    // 289720, about 0.29 ms at 1 GHz.
    if (i % 997 == 0) ticks *= 40;
    (void)std::snprintf(line, sizeof line, "time: %sms | sample: %5lld | events:%3d%s",
                        std::string(printedMilliseconds(ticks, 1'000'000'000, room)).c_str(),
                        static_cast<long long>(ticks), i % 4 == 0 ? i % 13 : 0, i % 7 == 0 ? "\r\n" : "\n");
    text += line;
    if (i % 1500 == 0) text += "\n";
    if (invalid && i % 2100 == 0) text += "Heap use at exit: " + std::to_string(i) + "\n";
  }
  // The tail has no line end, so each capture built here also ends in a truncated line.
  return text + "time: 0.0";
}

/// The JSON summary of one pass over `path`, or its error.
std::string oneByOnePass(const fs::path& path, InvalidLines invalid) {
  CaptureTally tally(path.string(), invalid, 7, std::nullopt);
  CaptureReader reader(tally);
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  reader.feed(bytes);
  // finish() may only follow the last byte, and its answer must be in the tally before the report
  // is made from it.
  tally.truncatedLastLine = reader.finish();
  if (tally.error()) return *tally.error();
  std::string error;
  return jsonSummary({*reportOf(tally, error)}, {});
}

std::string inParts(const fs::path& path, InvalidLines invalid, unsigned parts) {
  std::string error;
  std::error_code missing;
  const std::uintmax_t size = fs::file_size(path, missing);
  // For a missing file 1000 stands in for the size, so that the failure comes from tallyInParts
  // itself. The remaining settings must equal those in oneByOnePass, or the summaries could differ
  // for reasons other than the split.
  const auto tally = tallyInParts(path.string(), missing ? 1000 : size, parts, {invalid, 7, std::nullopt}, error);
  if (!tally) return "unreadable: " + error;
  if (tally->error()) return *tally->error();
  return jsonSummary({*reportOf(*tally, error)}, {});
}

TEST(CaptureInPartsTest, GivesWhatOnePassGivesForAnyNumberOfParts) {
  const fs::path directory = fs::temp_directory_path() / ("capture-parts-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(directory);
  const struct {
    const char* name;
    std::string bytes;
    InvalidLines invalid;
  } cases[] = {
      {"valid.txt", mixedCapture(false), InvalidLines::Fail},
      {"skipped.txt", mixedCapture(true), InvalidLines::Skip},
      // The first invalid line named, whichever part holds it.
      {"failing.txt", mixedCapture(true), InvalidLines::Fail},
      {"bom.txt", "\xEF\xBB\xBF" + mixedCapture(false), InvalidLines::Fail},
      {"one-line.txt", "time: 0.013ms | sample: 12834 | events:  5", InvalidLines::Fail},
  };
  for (const auto& c : cases) {
    const fs::path path = directory / c.name;
    // The unnamed stream closes at the end of this statement, so the file is complete before it is
    // read. Binary mode keeps the line ends as built.
    std::ofstream(path, std::ios::binary) << c.bytes;
    const std::string expected = oneByOnePass(path, c.invalid);
    // The 42 bytes of one-line.txt hold no line end, so whatever the split, the answer must be
    // that of a single unfinished line.
    for (unsigned parts = 1; parts <= 9; ++parts)
      EXPECT_EQ(inParts(path, c.invalid, parts), expected) << c.name << ", " << parts << " parts";
  }
  // rfind from position 0 tests for the prefix alone, since the rest of the message isn't fixed.
  EXPECT_EQ(inParts(directory / "missing.txt", InvalidLines::Fail, 2).rfind("unreadable: ", 0), 0U);
  fs::remove_all(directory);
}

}  // namespace
