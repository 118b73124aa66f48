// Splits a capture's bytes, fed in pieces of any size, into report lines:
// UTF-8 with or without a byte-order mark, UTF-16LE or UTF-16BE with one; LF
// or CR LF line ends. Holds at most one line's worth of text between pieces,
// however long a line is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "report/report_parse.h"

/// Where the reader hands what it finds; line numbers count every line of the
/// capture from 1, blank ones included.
class LineSink {
 public:
  virtual ~LineSink() = default;
  /// A line that follows the report grammar, its drain and count >= 0.
  virtual void reportLine(std::uint64_t line, const ReportFields& fields) = 0;
  /// Any other non-blank line, as text without its line end (cut to
  /// CaptureReader::kLongestShown bytes).
  virtual void invalidLine(std::uint64_t line, std::string_view text) = 0;
};

/// Decodes and splits one capture.
class CaptureReader {
 public:
  /// Invalid lines longer than this are shown cut; no report line is as long.
  static constexpr std::size_t kLongestShown = 256;

  explicit CaptureReader(LineSink& sink) : sink_(sink) {}
  /// Reads a later part of a UTF-8 capture, which starts at the beginning of
  /// line `linesBefore` + 1.
  CaptureReader(LineSink& sink, std::uint64_t linesBefore)
      : sink_(sink), encoding_(Encoding::Utf8), lineNumber_(linesBefore) {}

  /// Takes the next piece of the capture.
  void feed(std::string_view bytes);
  /// Ends the capture. Returns true when it ended inside a line (a last line
  /// without its line end, or half a UTF-16 code unit), which is then ignored.
  bool finish();

 private:
  enum class Encoding { Undecided, Utf8, Utf16Le, Utf16Be };

  void decide();
  void feedUtf16(std::string_view bytes);
  void feedText(std::string_view text);
  void endLine(std::string_view text, bool cut);

  LineSink& sink_;
  Encoding encoding_ = Encoding::Undecided;
  std::string start_;     ///< the first bytes, until the byte-order mark is known
  std::string decoded_;   ///< UTF-16 input as UTF-8, one piece at a time
  std::string partial_;   ///< the line begun in an earlier piece
  bool partialCut_ = false;
  int pendingByte_ = -1;  ///< the first half of a UTF-16 code unit
  char16_t highSurrogate_ = 0;
  std::uint64_t lineNumber_ = 0;
};
