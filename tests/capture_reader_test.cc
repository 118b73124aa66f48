// Environment: none.
#include "model/capture_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/// Records every call, as "LINE: report TICKS EVENTS" or "LINE: invalid TEXT".
class RecordingSink final : public LineSink {
 public:
  void reportLine(std::uint64_t line, const ReportFields& fields) override {
    calls.push_back(std::to_string(line) + ": report " + std::to_string(fields.ticks) + " " +
                    std::to_string(fields.events));
  }
  void invalidLine(std::uint64_t line, std::string_view text) override {
    // The text is copied, so the record doesn't depend on how long the viewed bytes last.
    calls.push_back(std::to_string(line) + ": invalid " + std::string(text));
  }
  std::vector<std::string> calls;
};

struct Reading {
  std::vector<std::string> calls;
  bool endedInsideALine;
};

/// Feeds `bytes` in pieces of `pieceSize` bytes.
Reading read(const std::string& bytes, std::size_t pieceSize) {
  RecordingSink sink;
  CaptureReader reader(sink);
  // substr shortens the last piece to what is left. pieceSize must not be 0, or the loop would
  // never advance.
  for (std::size_t at = 0; at < bytes.size(); at += pieceSize) reader.feed(std::string_view(bytes).substr(at, pieceSize));
  // finish() runs before the calls are copied, so anything it reports is among them.
  const bool inside = reader.finish();
  return {sink.calls, inside};
}

std::string utf16(const std::string& ascii, bool littleEndian) {
  std::string bytes = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
  for (const char c : ascii) {
    // The braces append both bytes, where a string literal would stop at the NUL. 'A' becomes 41
    // 00 in little-endian order and 00 41 in big-endian; this widening is right for ASCII only.
    if (littleEndian) bytes += {c, '\0'};
    else bytes += {'\0', c};
  }
  return bytes;
}

const std::string kLineA = "time: 0.013ms | sample: 12834 | events:  5";
// The sample exceeds 32 bits, and the four-digit event count leaves no space after its colon.
const std::string kLineB = "time: 3000.000ms | sample: 3000000000 | events:1234";

TEST(CaptureReaderTest, ReadsEveryEncodingAndLineEndInPiecesOfAnySize) {
  const std::vector<std::string> expected = {"1: report 12834 5", "3: report 3000000000 1234"};
  const std::string lf = kLineA + "\n\n" + kLineB + "\n";
  const std::string crlf = kLineA + "\r\n\r\n" + kLineB + "\r\n";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"UTF-8, LF", lf},
      {"UTF-8, CR LF", crlf},
      {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + crlf},
      {"UTF-16LE, CR LF", utf16(crlf, true)},
      {"UTF-16BE, LF", utf16(lf, false)},
  };
  for (const auto& c : cases) {
    // One-byte pieces part CR from LF and split byte-order marks and UTF-16 units. Pieces of 7
    // also cut through units, as every other boundary falls on an odd offset; the last size feeds
    // everything at once.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.bytes.size()}) {
      const Reading reading = read(c.bytes, piece);
      EXPECT_EQ(reading.calls, expected) << c.name << ", pieces of " << piece;
      EXPECT_FALSE(reading.endedInsideALine) << c.name << ", pieces of " << piece;
    }
  }
}

// A line counts only once its LF has come. A lone CR at the end is therefore still inside the
// line, as is a single byte of a UTF-16 unit, while a byte-order mark alone starts no line.
TEST(CaptureReaderTest, IgnoresATruncatedLastLineAndSaysSo) {
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> calls;
    bool inside;
  } cases[] = {
      {"a last line without its end", kLineA + "\n" + kLineB, {"1: report 12834 5"}, true},
      {"a cut line end", kLineA + "\r", {}, true},
      {"half a UTF-16 code unit", utf16(kLineA + "\n", true) + "t", {"1: report 12834 5"}, true},
      {"nothing at all", "", {}, false},
      {"only a byte-order mark", "\xEF\xBB\xBF", {}, false},
  };
  for (const auto& c : cases) {
    const Reading reading = read(c.bytes, 3);
    EXPECT_EQ(reading.calls, c.calls) << c.name;
    EXPECT_EQ(reading.endedInsideALine, c.inside) << c.name;
  }
}

TEST(CaptureReaderTest, HandsOverOtherLinesAsTheyWereWritten) {
  const std::string longLine(100'000, 'x');
  // The blank after kLineA is enough to make the line invalid, and it must survive in the text
  // handed over. The CR in the next line but one isn't followed by LF, so it ends nothing.
  const std::string bytes = "Heap use at exit:\n" + kLineA + " \n" + "time: 0.013ms | sample: -12834 | events:  5\n" +
                            "a\rb\n" + longLine + "\n" + kLineA + "\n";
  const Reading reading = read(bytes, 4096);
  const std::vector<std::string> expected = {
      "1: invalid Heap use at exit:",
      "2: invalid " + kLineA + " ",
      "3: invalid time: 0.013ms | sample: -12834 | events:  5",  // no probe measures a negative drain
      "4: invalid a\rb",
      "5: invalid " + longLine.substr(0, CaptureReader::kLongestShown),
      "6: report 12834 5",
  };
  EXPECT_EQ(reading.calls, expected);
}

TEST(CaptureReaderTest, LeavesNumbersOfNineteenDigitsToTheFullGrammar) {
  // The in-place reader takes up to 18 digits; the 19th once overflowed its
  // signed arithmetic before the line was handed on.
  const std::string bytes = "time: 0.013ms | sample: 1000000000000000000 | events:  5\n"
                            "time: 0.013ms | sample: 9999999999999999999 | events:  5\n"
                            "time: 0.013ms | sample: 12834 | events: 9999999999999999999\n";
  // 10^18 is below 2^63, about 9.22 * 10^18, and is accepted. The number of nineteen nines is
  // above that, though it would fit 64 unsigned bits, and makes the line invalid in either field.
  const std::vector<std::string> expected = {
      "1: report 1000000000000000000 5",
      "2: invalid time: 0.013ms | sample: 9999999999999999999 | events:  5",
      "3: invalid time: 0.013ms | sample: 12834 | events: 9999999999999999999",
  };
  EXPECT_EQ(read(bytes, 4096).calls, expected);
}

TEST(CaptureReaderTest, DecodesOtherCharactersOfUtf16ForTheMessage) {
  // "é" (U+00E9) and "😀" (U+1F600, a surrogate pair) in UTF-16LE.
  const char utf16le[] = "\xFF\xFE" "\xE9\x00" "=\x00" "\x3D\xD8\x00\xDE" "\n\x00";
  // The explicit length keeps the embedded NUL bytes. Taking 1 off drops only the literal's own
  // terminator, not the zero byte that completes the UTF-16 line end.
  const std::string bytes(utf16le, sizeof utf16le - 1);
  const Reading reading = read(bytes, 1);
  // With one-byte pieces the surrogate pair arrives in four feeds. D83D and DE00 join as 0x10000 +
  // (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98 80 in UTF-8.
  EXPECT_EQ(reading.calls, std::vector<std::string>{"1: invalid \xC3\xA9=\xF0\x9F\x98\x80"});
}

}  // namespace
