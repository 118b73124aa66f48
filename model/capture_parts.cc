#include "model/capture_parts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <vector>

#include "model/capture_reader.h"

namespace {

constexpr std::size_t kPieceSize = std::size_t{1} << 20;

/// The offset just after the first LF at or after `from`, or `size` when
/// there is none; so that every part starts at the beginning of a line.
std::uint64_t lineStartFrom(std::ifstream& file, std::uint64_t from, std::uint64_t size) {
  std::vector<char> piece(std::size_t{1} << 16);
  file.clear();
  file.seekg(static_cast<std::streamoff>(from));
  for (std::uint64_t at = from; at < size && file;) {
    file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(file.gcount());
    if (got == 0) break;
    if (const void* found = std::memchr(piece.data(), '\n', got))
      return at + static_cast<std::uint64_t>(static_cast<const char*>(found) - piece.data()) + 1;
    at += got;
  }
  return size;
}

/// One part of the capture: bytes [begin, end), or to the end of the file
/// for the last part (which may have grown since it was measured).
struct Part {
  std::uint64_t begin;
  std::uint64_t end;
  bool last;
};

/// Calls `use` with each piece of `part`; false when the file cannot be read.
template <typename Use>
bool readPart(const std::string& path, const Part& part, Use use) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  file.seekg(static_cast<std::streamoff>(part.begin));
  std::vector<char> piece(kPieceSize);
  std::uint64_t left = part.end - part.begin;
  while (part.last || left > 0) {
    const std::size_t want = part.last ? piece.size() : static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    file.read(piece.data(), static_cast<std::streamsize>(want));
    const auto got = static_cast<std::size_t>(file.gcount());
    if (got == 0) return part.last ? file.eof() : false;
    left -= std::min<std::uint64_t>(left, got);
    if (!use(std::string_view(piece.data(), got))) return true;
  }
  return true;
}

/// What one thread found in its part.
struct PartResult {
  std::unique_ptr<CaptureTally> tally;
  bool readable = true;
};

}  // namespace

std::unique_ptr<CaptureTally> tallyInParts(const std::string& path, std::uint64_t size, unsigned parts,
                                           const TallySettings& settings, std::string& error) {
  std::vector<Part> split;
  {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      error = path + ": " + std::strerror(errno);
      return nullptr;
    }
    std::uint64_t begin = 0;
    for (unsigned i = 1; i < parts; ++i) {
      const std::uint64_t end = std::max(begin, lineStartFrom(file, size / parts * i, size));
      // Without a line end further on, the rest is one part.
      if (end >= size) break;
      split.push_back({begin, end, false});
      begin = end;
    }
    split.push_back({begin, size, true});
  }

  // Each part counts its line ends first: a part's line numbers start
  // after all the lines of the parts before it.
  std::vector<std::promise<std::uint64_t>> lineEnds(split.size());
  std::vector<std::shared_future<std::uint64_t>> linesIn;
  linesIn.reserve(lineEnds.size());
  std::transform(lineEnds.begin(), lineEnds.end(), std::back_inserter(linesIn),
                 [](std::promise<std::uint64_t>& promise) { return promise.get_future().share(); });

  auto readOne = [&](std::size_t index) {
    PartResult result;
    result.tally = std::make_unique<CaptureTally>(path, settings.invalid, settings.worstKept, settings.frequency);
    const Part& part = split[index];
    if (!part.last) {
      try {
        std::uint64_t count = 0;
        result.readable = readPart(path, part, [&](std::string_view piece) {
          // memchr is vectorised where a plain count is not, at -O2.
          const char* at = piece.data();
          const char* const end = at + piece.size();
          while (const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
            ++count;
            at = static_cast<const char*>(found) + 1;
          }
          return true;
        });
        lineEnds[index].set_value(count);
      } catch (...) {
        // The parts after this one wait for its count.
        lineEnds[index].set_exception(std::current_exception());
        throw;
      }
    }
    std::uint64_t before = 0;
    for (std::size_t earlier = 0; earlier < index; ++earlier) before += linesIn[earlier].get();
    if (!result.readable) return result;
    CaptureReader reader = index == 0 ? CaptureReader(*result.tally) : CaptureReader(*result.tally, before);
    result.readable = readPart(path, part, [&](std::string_view piece) {
      reader.feed(piece);
      // Past an invalid line that fails the capture, nothing else counts.
      return !result.tally->error().has_value();
    });
    result.tally->truncatedLastLine = reader.finish();
    return result;
  };

  std::vector<std::future<PartResult>> running;
  for (std::size_t index = 1; index < split.size(); ++index)
    running.push_back(std::async(std::launch::async, readOne, index));
  PartResult whole = readOne(0);
  for (auto& future : running) {
    PartResult part = future.get();
    whole.readable = whole.readable && part.readable;
    if (whole.tally->error()) continue;
    whole.tally->addFollowing(*part.tally);
  }
  if (!whole.readable) {
    error = path + ": " + std::strerror(errno != 0 ? errno : EIO);
    return nullptr;
  }
  return std::move(whole.tally);
}
