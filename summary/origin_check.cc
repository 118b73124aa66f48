/*
 * Finds the origin records that lie beside captures, keeps one origin per report, and words a
 * warning where two compared sides differ in program, pace or SDL. addCapture and addPool append
 * to sides_ as the reports grow, so they must be called in the order the reports are made.
 * warnings then uses the report indices held in each Comparison to look up both the side and its
 * name. A side without an origin yields no warning of unlike sides.
 */
#include "summary/origin_check.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

namespace {

/// True when two records name the same program on the same SDL and driver,
/// as the captures of one side must be.
bool sameSetUp(const CaptureOrigin& one, const CaptureOrigin& other) {
  // Two unknown values count as equal here, but a known and an unknown one do not, unlike in
  // knownAndDiffer.
  return one.program == other.program && one.sdl == other.sdl && one.videoDriver == other.videoDriver;
}

/// "SDL 2.26.5 (sdl2), video driver x11", or what of it is known.
std::string sdlWords(const CaptureOrigin& origin) {
  std::string text = origin.sdl ? "SDL " + origin.sdl->version + " (" + origin.sdl->api + ")" : "an SDL not known";
  if (origin.videoDriver) text += ", video driver " + *origin.videoDriver;
  return text;
}

/// "pollmeter-500, paced" or "pollmeter, free-running": the program and
/// its pace as far as known.
std::string programWords(const ProgramOrigin& program) {
  if (!program.paced) return program.name;
  return program.name + (*program.paced ? ", paced" : ", free-running");
}

/// True when both are known and differ.
template <typename T>
bool knownAndDiffer(const std::optional<T>& one, const std::optional<T>& other) {
  return one && other && *one != *other;
}

/// True when `text` ends in "sdl", in any case.
bool endsWithSdl(std::string_view text) {
  // Without this, size() - 3 would wrap round for a short text and substr would throw.
  if (text.size() < 3) return false;
  std::string tail(text.substr(text.size() - 3));
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == "sdl";
}

}  // namespace

// Takes "-warmup" off first, so that a run number before it is then at the end:
// "before/run-12-warmup.txt" gives "run-12-warmup", "run-12" and at last "run".
std::string nameStem(std::string_view path) {
  std::string stem = std::filesystem::path(path).stem().string();
  constexpr std::string_view kWarmup = "-warmup";
  if (stem.ends_with(kWarmup)) stem.resize(stem.size() - kWarmup.size());
  const std::size_t digits = stem.find_last_not_of("0123456789");
  // `digits` is the last character that is no digit. The stem stays whole when it is all digits,
  // has no number at its end, or would be left empty, as "-3" would.
  if (digits == std::string::npos || digits + 1 == stem.size() || digits == 0) return stem;
  // A number counts as a run number only after a separator, so "run2" stays as it is.
  if (stem[digits] != '-' && stem[digits] != '_') return stem;
  if (endsWithSdl(std::string_view(stem).substr(0, digits))) return stem;
  return stem.substr(0, digits);
}

std::optional<CaptureOrigin> originOf(const std::string& path, const std::function<void(const std::string&)>& warn) {
  if (path == "-") return std::nullopt;
  const std::optional<std::string> text = readOriginText(path);
  // Having no record is no error, so nothing is warned of here.
  if (!text) return std::nullopt;
  const std::string record = originPathOf(path).string();
  // Checked before parsing, so that a huge file never reaches the JSON parser.
  if (text->size() > kLargestOrigin) {
    warn(record + ": ignored, larger than any origin record (" + std::to_string(kLargestOrigin >> 10) + " KiB)");
    return std::nullopt;
  }
  std::string error;
  std::optional<CaptureOrigin> origin = originFromJson(*text, error);
  if (!origin) warn(record + ": ignored, not a capture's origin record (" + error + ")");
  return origin;
}

std::optional<std::string> originGivenAsCapture(const std::string& path, std::string_view text) {
  std::string error;
  // Failing to parse is the usual case for a real capture, so `error` is dropped.
  if (text.size() > kLargestOrigin || !originFromJson(text, error)) return std::nullopt;
  return path + ": an origin record, which lies beside a capture, not a capture (give the captures alone, as " +
         "DIR/*.txt)";
}

std::vector<std::string> unlikeWarnings(const SideOrigin& baseline, const std::string& baselineName,
                                        const SideOrigin& other, const std::string& otherName) {
  std::vector<std::string> warnings;
  if (!baseline.origin || !other.origin) return warnings;
  const CaptureOrigin& first = *baseline.origin;
  const CaptureOrigin& second = *other.origin;
  const std::string pair = otherName + " (" + programWords(second.program) + ") is compared with " + baselineName +
                           " (" + programWords(first.program) + ")";
  // Pace is tested first and the name only otherwise, so sides that differ in both get one
  // warning, the one on pace.
  if (knownAndDiffer(first.program.paced, second.program.paced)) {
    warnings.push_back(pair +
                       ": a paced program's drain is that of the events of a whole wait, a free-running one's "
                       "that of a single pass, so their figures are not alike and the verdict tells no change");
  } else if (first.program.name != second.program.name) {
    warnings.push_back(pair + ": two different programs, so the verdict tells no change of one");
  }
  const bool sdlDiffers =
      knownAndDiffer(first.sdl, second.sdl) || knownAndDiffer(first.videoDriver, second.videoDriver);
  // Names that tell the set-ups apart show that the difference is known: "run-sdl-2" and
  // "run-sdl-3" keep distinct stems and stay silent, while "a/run-1" and "b/run-2" share "run" and
  // warn.
  if (sdlDiffers && baseline.stem && other.stem && *baseline.stem == *other.stem)
    warnings.push_back(otherName + " is compared with " + baselineName + ", whose name suggests the same set-up, but " +
                       otherName + " ran on " + sdlWords(second) + " and " + baselineName + " on " + sdlWords(first));
  return warnings;
}

void CaptureOrigins::addCapture(const std::string& path, std::size_t reports) {
  const SideOrigin side{originOf(path, warn_), path == "-" ? std::nullopt : std::optional(nameStem(path)), {}};
  // Fills just the new places: with 2 sides noted and `reports` 5, indices 2 to 4 get copies of
  // this side.
  if (sides_.size() < reports) sides_.resize(reports, side);
}

void CaptureOrigins::addPool(const std::vector<std::string>& paths, std::size_t reports) {
  SideOrigin side;
  std::string firstPath;
  std::set<std::string> stems;
  bool named = true;
  for (const std::string& path : paths) {
    named = named && path != "-";
    stems.insert(nameStem(path));
    std::optional<CaptureOrigin> origin = originOf(path, warn_);
    // Once the pool is mixed, later records are still read, so that malformed ones are warned of,
    // but no longer compared.
    if (!origin || side.mixed) continue;
    if (!side.origin) {
      side.origin = std::move(origin);
      firstPath = path;
    } else if (!sameSetUp(*side.origin, *origin)) {
      // The first record found is the one the others are held against. It is put into words before
      // the reset, which then keeps unlikeWarnings from judging a mixed pool by one of its
      // captures.
      side.mixed = firstPath;
      side.mixed->append(" (").append(originText(*side.origin)).append(") and ").append(path);
      side.mixed->append(" (").append(originText(*origin)).append(")");
      side.origin.reset();
    }
  }
  if (named) {
    // The set sorts the stems and drops repeats, so "run-2", "base-1" and "run-1" give "base, run"
    // in whatever order they were passed.
    side.stem.emplace();
    for (const std::string& stem : stems) side.stem->append(side.stem->empty() ? "" : ", ").append(stem);
  }
  if (sides_.size() < reports) sides_.resize(reports, side);
}

std::vector<std::string> CaptureOrigins::warnings(const std::vector<CaptureReport>& reports,
                                                  const std::vector<Comparison>& comparisons) const {
  std::vector<std::string> warnings;
  for (std::size_t index = 0; index < sides_.size() && index < reports.size(); ++index)
    if (sides_[index].mixed)
      warnings.push_back(reports[index].name + " pools captures of unlike set-ups, such as " + *sides_[index].mixed);
  for (const Comparison& comparison : comparisons) {
    // A report whose side was never noted has nothing to be judged by.
    if (comparison.baseline >= sides_.size() || comparison.other >= sides_.size()) continue;
    std::vector<std::string> found =
        unlikeWarnings(sides_[comparison.baseline], reports[comparison.baseline].name, sides_[comparison.other],
                       reports[comparison.other].name);
    warnings.insert(warnings.end(), found.begin(), found.end());
  }
  return warnings;
}
