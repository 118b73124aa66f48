/*
 * Resolves a choice of SDL, given as a library's path or a version, to a Variant, and learns from
 * a separate checker process which SDL libraries and video driver come up under an environment.
 * pathVariant and versionVariant look through the cache by folder name and record the canonical
 * paths that sdlLoadedAsAsked later compares with what a probe loaded. sdlTargetOf applies a
 * variant's changes to the base environment, then goes through checkSdl and checkSdlEach to
 * parseSdlCheck, and targetOf condenses the result. Nothing is kept between calls; a failure
 * returns none and leaves its reason in `error`.
 */
#include "sweep/sdl_choice.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

namespace fs = std::filesystem;

namespace {

/// How long the check may take to load SDL and start its video.
constexpr std::chrono::seconds kCheckTime{20};

#ifdef _WIN32
constexpr const char* kSdl2File = "SDL2.dll";
constexpr const char* kSdl3File = "SDL3.dll";
constexpr const char* kExecutableSuffix = ".exe";
#else
constexpr const char* kSdl2File = "libSDL2-2.0.so.0";
// This name has two uses: it is joined to folders to form paths, and programSdlApi and pathVariant
// search binaries for its bytes. A change here therefore alters how programs and sdl2-compat are
// recognised, not just where files are looked for.
constexpr const char* kSdl3File = "libSDL3.so.0";
constexpr const char* kExecutableSuffix = "";
#endif

// The "=" in the prefix keeps HOME from matching an entry such as HOMEPATH=x. The first match wins
// when a name is there twice, and a variable set to nothing gives an empty string rather than
// none, so callers to whom that matters test for it.
std::optional<std::string> variable(const std::vector<std::string>& environment, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  const auto entry = std::find_if(environment.begin(), environment.end(),
                                  [&](const std::string& item) { return item.starts_with(prefix); });
  if (entry == environment.end()) return std::nullopt;
  return entry->substr(prefix.size());
}

/// The version `text` ("2.32.10") as numbers; none when it is not one.
std::optional<SdlVersion> versionOf(std::string_view text) {
  SdlVersion version;
  // The digits go to the part that `part` selects: for "2.32.10" the last part becomes 1, then 1 *
  // 10 + 0 = 10.
  std::array<int*, 3> parts{&version.major, &version.minor, &version.patch};
  std::size_t part = 0;
  bool digits = false;
  for (char c : text) {
    // isdigit is undefined for negative values, which a plain char can hold, hence the cast.
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      *parts[part] = *parts[part] * 10 + (c - '0');
      digits = true;
    } else if (c == '.' && digits && part < 2) {
      // A dot counts only after a digit, which refuses ".2" and "2..3", and only while `part` is
      // below 2, which keeps the index inside the three parts.
      ++part;
      digits = false;
    } else {
      return std::nullopt;
    }
  }
  // Three numbers are required: "2.32" stops at part 1 and "2.32." has no digit after its last
  // dot, so both give none. Callers that accept a series append ".0" first.
  if (!digits || part != 2) return std::nullopt;
  return version;
}

/// True when `wanted` ("2.32" or "2.32.10"; empty: any) names `full`.
bool versionNames(std::string_view wanted, std::string_view full) {
  if (wanted.empty() || wanted == full) return true;
  // "2.3" must not name "2.32.10": the character after the prefix is '2', not '.'. The single dot
  // demanded of `wanted` keeps a bare "2" from naming the whole major version.
  return full.starts_with(wanted) && full.size() > wanted.size() && full[wanted.size()] == '.' &&
         std::count(wanted.begin(), wanted.end(), '.') == 1;
}

// sdlLoadedAsAsked compares paths as text and resolves no links, so links are resolved here when
// the expected paths are recorded. A path that cannot be resolved is kept as it was spelled.
std::string canonical(const std::string& path) {
  std::error_code failure;
  const fs::path resolved = fs::canonical(path, failure);
  return failure ? path : resolved.string();
}

/// True when `a` and `b` name one file as the system spells paths: Windows
/// ignores case and takes either slash.
bool samePath(const std::string& a, const std::string& b) {
#ifdef _WIN32
  const auto folded = [](char c) {
    return c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  // The sizes are compared first because this form of std::equal reads as many characters of `b`
  // as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return folded(x) == folded(y); });
#else
  return a == b;
#endif
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text.empty() ? "none" : text;
}

/// The versions of the complete Linux builds of `library` in `cache`, by
/// their folders' names, in no order.
std::vector<SdlVersion> cachedVersions(const std::string& cache, std::string_view library) {
  std::vector<SdlVersion> versions;
  // The "-linux-" in the stem keeps a search for "sdl2" from picking up the folders of
  // "sdl2-compat".
  const std::string stem = std::string(library) + "-linux-";
  std::error_code failure;
  // The error_code forms do not throw: a cache folder that is missing gives an empty result, and a
  // failure part way ends the loop with what was found so far.
  for (fs::directory_iterator entry(cache, failure), end; !failure && entry != end; entry.increment(failure)) {
    const std::string name = entry->path().filename().string();
    if (!name.starts_with(stem) || !fs::exists(entry->path() / ".built")) continue;
    const std::string rest = name.substr(stem.size());
    // "sdl3-linux-3.4.0-ab12" leaves "3.4.0-ab12", of which "3.4.0" is parsed. Without a second
    // hyphen the whole rest is tried, and a name that is no version is passed over.
    if (const std::optional<SdlVersion> version = versionOf(rest.substr(0, rest.find('-'))))
      versions.push_back(*version);
  }
  return versions;
}

/// Of `versions` (not empty), the one nearest to `wanted`: the nearest
/// major, then minor, then patch.
SdlVersion nearestVersion(const std::vector<SdlVersion>& versions, const SdlVersion& wanted) {
  // Arrays compare element by element, so a nearer major outweighs any difference in minor or
  // patch. For 2.30.0 wanted, 2.32.10 is at (0, 2, 10) and 2.28.5 at (0, 2, 5), so 2.28.5 is
  // nearest.
  const auto distance = [&wanted](const SdlVersion& version) {
    return std::array{std::abs(version.major - wanted.major), std::abs(version.minor - wanted.minor),
                      std::abs(version.patch - wanted.patch)};
  };
  // The result is dereferenced at once, which is why `versions` may not be empty. Of two equally
  // near versions the first in the list is returned.
  return *std::min_element(versions.begin(), versions.end(), [&](const SdlVersion& a, const SdlVersion& b) {
    return distance(a) < distance(b);
  });
}

/// The variant of a cache build that is not there: the nearest build that
/// is, and what to run to make the one asked for. tools/build-sdl builds
/// only the versions whose archives ../shared/sdl holds, and names them when
/// it holds none of `version`.
std::string notCached(std::string_view library, std::string_view version, const std::string& cache) {
  std::string text = "no build of " + std::string(library) + (version.empty() ? "" : " " + std::string(version)) +
                     " in " +
                     (cache.empty() ? std::string("the cache (neither XDG_CACHE_HOME nor HOME is set)") : cache);
  const std::vector<SdlVersion> built = cache.empty() ? std::vector<SdlVersion>{} : cachedVersions(cache, library);
  // A series (2.32) is its first release (2.32.0) as far as nearness goes.
  const std::string full = std::string(version) + (std::count(version.begin(), version.end(), '.') == 1 ? ".0" : "");
  // An empty `version` does not parse, so the message then names no nearest build even when the
  // cache holds some.
  const std::optional<SdlVersion> wanted = versionOf(full);
  if (!built.empty() && wanted)
    text += " (the nearest it holds: " + versionText(nearestVersion(built, *wanted)) + ")";
  if (version.empty())
    return text + ": tools/build-sdl " + std::string(library) + " linux builds it from ../shared/sdl";
  return text + ": tools/build-sdl --version " + std::string(version) + " " + std::string(library) +
         " linux builds it from ../shared/sdl, or names the versions that can be built from there";
}

}  // namespace

// Reads the output line by line, in whatever order the lines come. Libraries and built-in drivers
// add up, a later "driver" line replaces an earlier one, and a line of no known kind fails the
// whole parse. `error` is written only on failure.
std::optional<SdlCheck> parseSdlCheck(std::string_view output, std::string& error) {
  SdlCheck check;
  bool driverSeen = false;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // A last line without a newline still counts: `end` is then npos, the line takes the remaining
    // text, and the loop ends.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("error ")) {
      error = std::string(line.substr(6));
      return std::nullopt;
    }
    if (line.starts_with("driver ")) {
      check.driver = std::string(line.substr(7));
      // Kept apart from check.driver, so that a "driver " line with an empty name still counts as
      // an answer.
      driverSeen = true;
    } else if (line == "drivers" || line.starts_with("drivers ")) {
      // For "drivers x11 wayland" the rest is " x11 wayland", from which each turn strips blanks
      // and takes one word. For a bare "drivers" it is empty, and the list stays so.
      for (std::string_view rest = line.substr(7); !rest.empty();) {
        // find returns npos when nothing is found; taking the smaller of that and the size turns
        // it into "to the end", which remove_prefix can take.
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        const std::size_t space = std::min(rest.find(' '), rest.size());
        // The length is 0 when just trailing blanks were left, and no empty driver name is added
        // for them.
        if (space > 0) check.drivers.emplace_back(rest.substr(0, space));
        rest.remove_prefix(space);
      }
    } else if (line.starts_with("library ")) {
      const std::string_view rest = line.substr(8);
      // The line is "library VERSION PATH". Splitting at the first space lets the path contain
      // spaces of its own; a missing or empty path is refused.
      const std::size_t space = rest.find(' ');
      if (space == std::string_view::npos || space + 1 == rest.size()) {
        error = "pollmeter-sdl-check wrote \"" + std::string(line) + "\"";
        return std::nullopt;
      }
      // LoadedLibrary takes the path first, the reverse of the order in the line.
      check.libraries.push_back({std::string(rest.substr(space + 1)), std::string(rest.substr(0, space))});
    } else if (!line.empty()) {
      error = "pollmeter-sdl-check wrote \"" + std::string(line) + "\"";
      return std::nullopt;
    }
  }
  if (!driverSeen || check.libraries.empty()) {
    error = "pollmeter-sdl-check did not say which SDL and video driver it found";
    return std::nullopt;
  }
  return check;
}

std::optional<std::string> sdlCheckPath() {
  const std::string name = std::string("pollmeter-sdl-check") + kExecutableSuffix;
  // The folder of this program is tried first, so a checker beside it is preferred to the one in
  // libexec.
  for (const std::string& folder : {ownFolder(), ownFolder() + "/../libexec/pollmeter"})
    if (const std::string path = (fs::path(folder) / name).string(); isExecutableFile(path)) return path;
  return std::nullopt;
}

namespace {

/// A run of pollmeter-sdl-check under way.
struct RunningCheck {
  std::size_t request;  ///< among the distinct requests
  std::unique_ptr<ChildProcess> child;
  // Taken from the steady clock, so a change of the system's time neither shortens nor lengthens
  // the limit.
  std::chrono::steady_clock::time_point deadline;
  std::string out;
  std::string err;
};

/// Starts the check of `request`; none, with `answer` set, when it cannot.
std::optional<RunningCheck> startCheck(ProcessLauncher& launcher, const std::string& checker,
                                       const SdlCheckRequest& request, std::size_t index, SdlCheckAnswer& answer) {
  std::vector<std::string> argv{checker, request.api == SdlApi::kSdl3 ? "3" : "2"};
  // Without a program the argument is left out altogether instead of being passed empty.
  if (!request.program.empty()) argv.push_back(request.program);
  std::unique_ptr<ChildProcess> child = launcher.start(argv, request.environment, answer.error);
  if (!child) return std::nullopt;
  // The limit counts from this start, so a check that waited for its turn in checkSdlEach still
  // has the full time.
  return RunningCheck{index, std::move(child), std::chrono::steady_clock::now() + kCheckTime, {}, {}};
}

/// Reads what `running` writes for up to `timeout`; its answer once it has
/// ended, or has run out of time and is killed.
std::optional<SdlCheckAnswer> stepCheck(RunningCheck& running, std::chrono::milliseconds timeout) {
  SdlCheckAnswer answer;
  // The end is looked at before the deadline, so a check that finished in time is not reported as
  // late merely because the loop reached it late.
  if (const std::optional<ProcessEnd> end = running.child->end()) {
    answer.check = parseSdlCheck(running.out, answer.error);
    // The parser gives its own reason in its other failures; the way the process ended is reported
    // when an "error " line carried no text.
    if (!answer.check && answer.error.empty()) answer.error = "pollmeter-sdl-check ended with " + end->describe();
    return answer;
  }
  if (std::chrono::steady_clock::now() > running.deadline) {
    running.child->kill();
    answer.error = "pollmeter-sdl-check did not end within " + std::to_string(kCheckTime.count()) + " s";
    return answer;
  }
  running.child->wait(timeout, running.out, running.err);
  // None means still running: checkSdlEach calls again on its next pass.
  return std::nullopt;
}

}  // namespace

std::vector<SdlCheckAnswer> checkSdlEach(ProcessLauncher& launcher, const std::string& checker,
                                         const std::vector<SdlCheckRequest>& requests, std::size_t atOnce,
                                         const std::function<void(std::size_t, std::size_t)>& answered) {
  // Compares the requests behind the pointers, so equal requests at different addresses count as
  // one. The pointers refer into `requests`, which outlives them here.
  const auto less = [](const SdlCheckRequest* a, const SdlCheckRequest* b) { return *a < *b; };
  std::map<const SdlCheckRequest*, std::size_t, decltype(less)> indices(less);
  std::vector<const SdlCheckRequest*> distinct;
  std::vector<std::size_t> indexOf;
  for (const SdlCheckRequest& request : requests) {
    // For requests A, B, A, `distinct` becomes A, B and `indexOf` becomes 0, 1, 0. try_emplace
    // leaves an entry that is already there as it is.
    const auto [entry, added] = indices.try_emplace(&request, distinct.size());
    if (added) distinct.push_back(&request);
    indexOf.push_back(entry->second);
  }
  std::vector<SdlCheckAnswer> answers(distinct.size());
  std::vector<RunningCheck> running;
  std::size_t next = 0;
  std::size_t done = 0;
  // Both a start that failed and a run that ended come through here once per distinct request. The
  // outer loop ends on this count, so a path that skipped it would loop forever.
  const auto finished = [&](std::size_t index, SdlCheckAnswer answer) {
    answers[index] = std::move(answer);
    ++done;
    if (answered) answered(done, distinct.size());
  };
  while (done < distinct.size()) {
    // The minimum of 1 keeps an `atOnce` of 0 from starting nothing and looping without end.
    // Failed starts take no place in `running`, so the loop goes straight on to the next request.
    for (; running.size() < std::max<std::size_t>(1, atOnce) && next < distinct.size(); ++next) {
      SdlCheckAnswer failed;
      if (std::optional<RunningCheck> started = startCheck(launcher, checker, *distinct[next], next, failed))
        running.push_back(std::move(*started));
      else
        finished(next, std::move(failed));
    }
    // The first waits a while for its output, the others only take what
    // has come: a pass over them all takes no longer than the first's wait.
    std::chrono::milliseconds timeout(running.size() == 1 ? 50 : 5);
    // The header changes the timeout but not the iterator, because erasing already yields the next
    // element.
    for (auto check = running.begin(); check != running.end(); timeout = std::chrono::milliseconds(0)) {
      if (std::optional<SdlCheckAnswer> answer = stepCheck(*check, timeout)) {
        // Must come before the erase, which destroys the element that holds the request's index.
        finished(check->request, std::move(*answer));
        check = running.erase(check);
      } else {
        ++check;
      }
    }
  }
  std::vector<SdlCheckAnswer> byRequest(indexOf.size());
  // Answers are copied, not moved, since several requests may share one.
  std::transform(indexOf.begin(), indexOf.end(), byRequest.begin(),
                 [&answers](std::size_t index) { return answers[index]; });
  return byRequest;
}

std::optional<SdlCheck> checkSdl(ProcessLauncher& launcher, const std::string& checker, SdlApi programApi,
                                 const std::vector<std::string>& environment, std::string& error,
                                 const std::string& program) {
  // One request gives one answer, so front() is always there.
  SdlCheckAnswer answer = std::move(checkSdlEach(launcher, checker, {{programApi, program, environment}}, 1).front());
  // Assigned on success too, so a text the caller had in `error` is replaced.
  error = std::move(answer.error);
  return std::move(answer.check);
}

std::optional<std::vector<std::string>> startingVideoDrivers(ProcessLauncher& launcher, const std::string& checker,
                                                             const std::string& program,
                                                             const std::vector<std::string>& base, std::string& error) {
  const SdlApi api = programSdlApi(program);
  // This first look supplies the list of drivers to try, so SDL has to start under `base` as it
  // stands before any single driver is tested.
  const std::optional<SdlCheck> built = checkSdl(launcher, checker, api, base, error, program);
  if (!built) return std::nullopt;
  // An SDL that lists no drivers makes an empty request list, and the result is then an empty
  // list, not none.
  std::vector<SdlCheckRequest> requests(built->drivers.size());
  std::transform(built->drivers.begin(), built->drivers.end(), requests.begin(), [&](const std::string& driver) {
    return SdlCheckRequest{api, program, applyChanges(base, {{"SDL_VIDEODRIVER", driver}})};
  });
  // Answers keep the order of the requests, so the same index serves `tried` and the built-in
  // drivers. The tries may all run at once; one that fails just leaves its driver out, without its
  // reason.
  const std::vector<SdlCheckAnswer> tried = checkSdlEach(launcher, checker, requests, requests.size());
  std::vector<std::string> starting;
  for (std::size_t index = 0; index < tried.size(); ++index)
    // A driver whose server is not here (Wayland without a compositor,
    // KMSDRM on a desktop) would only fail its runs.
    if (tried[index].check && tried[index].check->driver == built->drivers[index])
      starting.push_back(built->drivers[index]);
  return starting;
}

SdlTarget targetOf(SdlApi programApi, const SdlCheck& check, const std::vector<std::string>& environment) {
  SdlTarget target;
#ifdef _WIN32
  target.os = TargetOs::kWindows;
#else
  target.os = TargetOs::kLinux;
#endif
  // This is the driver the environment asks for, empty when it asks for none, and not the one SDL
  // chose, which stays in check.driver.
  target.videoDriver = variable(environment, "SDL_VIDEODRIVER").value_or("");
  // Looks at the file name alone, so a folder called SDL3 does not make an SDL 2 library count.
  const auto isSdl3 = [](const LoadedLibrary& library) {
    return fs::path(library.path).filename().string().find("SDL3") != std::string::npos;
  };
  const auto sdl3 = std::find_if(check.libraries.begin(), check.libraries.end(), isSdl3);
  // An SDL 2 program with libSDL2 and libSDL3 3.4.0 loaded becomes kSdl2Compat, and its version
  // below is 3.4.0, that of the SDL 3 that does the work.
  target.api = programApi == SdlApi::kSdl3 ? SdlApi::kSdl3
               : sdl3 != check.libraries.end() ? SdlApi::kSdl2Compat
                                               : SdlApi::kSdl2;
  // SDL 3's code runs wherever it is loaded; an SDL 2 program's dynamic API
  // hands over to the last libSDL2 loaded.
  const LoadedLibrary* running = sdl3 != check.libraries.end() ? &*sdl3
                                 : check.libraries.empty()      ? nullptr
                                                                : &check.libraries.back();
  // With no library, or a version that is not three numbers, target.version keeps its default.
  if (running != nullptr)
    if (const std::optional<SdlVersion> version = versionOf(running->version)) target.version = *version;
  return target;
}

std::optional<VariantSdl> sdlTargetOf(ProcessLauncher& launcher, const std::string& checker,
                                      const std::string& program, const Variant& variant,
                                      const std::vector<std::string>& base, std::string& error) {
  const std::vector<std::string> environment = applyChanges(base, variant.changes);
  // A variant may replace the program, as versionVariant does for "-native", so both the API and
  // the check must follow the replacement.
  const SdlApi api = programSdlApi(variant.program.value_or(program));
  std::optional<SdlCheck> check =
      checkSdl(launcher, checker, api, environment, error, variant.program.value_or(program));
  if (!check) return std::nullopt;
  // Braced initialisers are evaluated left to right, so targetOf reads the check before it is
  // moved away.
  return VariantSdl{targetOf(api, *check, environment), std::move(*check)};
}

bool fileHolds(const std::string& path, std::string_view text) {
  std::ifstream file(path, std::ios::binary);
  // Refusing an empty text also keeps text.size() - 1 below from wrapping round.
  if (!file || text.empty()) return false;
  // Each piece starts with the end of the last, so that a match across the
  // seam is found.
  std::vector<char> buffer(65536 + text.size());
  std::size_t kept = 0;
  while (file) {
    file.read(buffer.data() + kept, static_cast<std::streamsize>(buffer.size() - kept));
    // The last read usually comes up short and puts the stream in a failed state. gcount still
    // tells how much arrived, so that piece is searched before the loop ends.
    const std::size_t filled = kept + static_cast<std::size_t>(file.gcount());
    const std::string_view piece(buffer.data(), filled);
    if (piece.find(text) != std::string_view::npos) return true;
    // One byte less than the text is kept, too little for a whole match but enough for any that
    // crosses the seam. For the 12 bytes of "libSDL3.so.0" that is 11, and the buffer of 65548
    // then takes up to 65537 new bytes.
    kept = std::min(filled, text.size() - 1);
    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(filled - kept),
              buffer.begin() + static_cast<std::ptrdiff_t>(filled), buffer.begin());
  }
  return false;
}

std::vector<std::string> libraryPaths(const std::vector<LoadedLibrary>& libraries) {
  std::vector<std::string> paths;
  std::transform(libraries.begin(), libraries.end(), std::back_inserter(paths),
                 [](const LoadedLibrary& library) { return library.path; });
  return paths;
}

SdlApi programSdlApi(const std::string& path) {
  // A file that cannot be read holds nothing, so it counts as an SDL 2 program.
  return fileHolds(path, kSdl3File) ? SdlApi::kSdl3 : SdlApi::kSdl2;
}

std::string sdl3ProgramOf(const std::string& path) {
  const fs::path program(path);
  // "/opt/app/probe" gives "/opt/app/sdl3/probe"; whether that file exists is not looked at here.
  return (program.parent_path() / "sdl3" / program.filename()).string();
}

std::string sdlCacheFolder(const std::vector<std::string>& environment) {
  // A variable set to nothing is treated as unset, so an empty XDG_CACHE_HOME falls through to
  // HOME. cachedSdl and notCached both recognise the empty result as having no cache.
  if (const auto cache = variable(environment, "XDG_CACHE_HOME"); cache && !cache->empty())
    return *cache + "/pollmeter";
  if (const auto home = variable(environment, "HOME"); home && !home->empty()) return *home + "/.cache/pollmeter";
  return {};
}

std::optional<std::string> cachedSdl(const std::string& cache, std::string_view library, std::string_view version) {
  if (cache.empty()) return std::nullopt;
  const std::string stem = std::string(library) + "-linux";
  std::error_code failure;
  // The link names the build last made or found; it is taken when it fits.
  const fs::path linked = fs::read_symlink(fs::path(cache) / stem, failure);
  std::optional<std::pair<SdlVersion, std::string>> best;
  for (fs::directory_iterator entry(cache, failure), end; !failure && entry != end; entry.increment(failure)) {
    const std::string name = entry->path().filename().string();
    // <library>-linux-<version>-<key>, complete once .built is there.
    if (!name.starts_with(stem + "-") || !fs::exists(entry->path() / ".built")) continue;
    const std::string rest = name.substr(stem.size() + 1);
    const std::string full = rest.substr(0, rest.find('-'));
    const std::optional<SdlVersion> parsed = versionOf(full);
    // The hyphen before the key is required here: "2.32.10-ab12" can fit, while a bare "2.32.10"
    // is passed over.
    if (!parsed || !versionNames(version, full) || rest.find('-') == std::string::npos) continue;
    // The linked build ends the search at once, even when a newer one fits too.
    if (!failure && linked.filename() == name) return entry->path().string();
    // Parsed versions are compared instead of folder names, since as text "2.9.0" would sort after
    // "2.32.0". Of two builds of one version the first met stays.
    if (!best || best->first < *parsed) best = {*parsed, entry->path().string()};
  }
  if (!best) return std::nullopt;
  return best->second;
}

SdlArgument splitSdlArgument(std::string_view text) {
  // Only the first '=' divides, so a value may contain more of them. When the text before it is no
  // valid variant name, as may happen with '=' inside a path, nothing is split off.
  const std::size_t equals = text.find('=');
  if (equals != std::string_view::npos && validVariantName(text.substr(0, equals)))
    return {std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
  return {{}, std::string(text)};
}

bool isSdlVersion(std::string_view text) {
  if (text.ends_with("-native")) text.remove_suffix(7);
  const std::size_t dots = static_cast<std::size_t>(std::count(text.begin(), text.end(), '.'));
  // "3.4-native" is cut to "3.4" and parsed as "3.4.0"; "3" has no dot and is refused. The major
  // number is not judged here: "4.1" passes, and versionVariant is what turns it down.
  return (dots == 1 || dots == 2) && versionOf(dots == 1 ? std::string(text) + ".0" : std::string(text));
}

std::vector<std::string> sdlVariantNames(const std::vector<std::string>& paths) {
  // Paths are grouped by file name as indices, so that each name can be put back at its path's own
  // place in the result.
  std::map<std::string, std::vector<std::size_t>> byFile;
  for (std::size_t index = 0; index < paths.size(); ++index)
    byFile[fs::path(paths[index]).filename().string()].push_back(index);
  std::vector<std::string> names(paths.size());
  for (const auto& [file, indices] : byFile) {
    if (indices.size() == 1) {
      names[indices.front()] = variantNameOf("sdl-" + file);
      continue;
    }
    // The folders from the nearest up; the first depth at which the paths
    // of this file name differ tells each apart.
    std::vector<std::vector<std::string>> folders;
    for (std::size_t index : indices) {
      std::vector<std::string> each;
      // The parent of the root folder is the root itself; stopping once no relative part is left
      // keeps this loop finite.
      for (fs::path folder = fs::path(paths[index]).parent_path(); folder.has_relative_path();
           folder = folder.parent_path())
        each.push_back(folder.filename().string());
      folders.push_back(std::move(each));
    }
    std::size_t depth = 0;
    // For /a/x/lib/F and /a/y/lib/F, depth 0 gives "lib" twice and depth 1 gives "x" and "y", so
    // the names are built from those.
    for (;; ++depth) {
      std::set<std::string> seen;
      bool deeper = false;
      for (const std::vector<std::string>& each : folders) {
        seen.insert(depth < each.size() ? each[depth] : std::string());
        deeper = deeper || depth < each.size();
      }
      // Identical paths never differ; the search then stops at the first depth that none of them
      // reaches.
      if (seen.size() > 1 || !deeper) break;
    }
    for (std::size_t at = 0; at < indices.size(); ++at) {
      // A path that has run out of folders differs from the others by that alone: /F beside /opt/F
      // is called "root" where the other is "opt".
      const std::string folder = depth < folders[at].size() ? folders[at][depth] : std::string("root");
      std::string name = "sdl-";
      name.append(folder).append("-").append(file);
      names[indices[at]] = variantNameOf(name);
    }
  }
  return names;
}

std::optional<Variant> pathVariant(const std::string& path, const SdlChoiceContext& context, std::string& error) {
  const std::string file = fs::path(path).filename().string();
  // sdl2-compat loads SDL 3 by this name, which SDL 2 itself never holds.
  const bool compat = file.find("SDL2") != std::string::npos && fileHolds(path, kSdl3File);
  std::string sdl3;
  if (compat) {
    // An SDL 3 in the same folder goes before the cache's. `context.exists` is called without a
    // test, so it must be set.
    const std::string beside = (fs::path(path).parent_path() / kSdl3File).string();
    if (context.exists(beside)) {
      sdl3 = beside;
    } else if (const std::optional<std::string> cached = cachedSdl(context.cache, "sdl3", {})) {
      // cachedSdl returns a build's prefix; the library itself lies in its lib folder.
      sdl3 = (fs::path(*cached) / "lib" / kSdl3File).string();
    } else {
      error = path + " is sdl2-compat, which needs SDL 3: there is no " + kSdl3File + " beside it, and " +
              notCached("sdl3", {}, context.cache);
      return std::nullopt;
    }
  }
  Variant variant = sdlVariant(path, context.exists, sdl3);
  // The variant is made with the path as given, while the list of expected libraries holds the
  // resolved one.
  variant.sdlLibraries.push_back(canonical(path));
  if (!sdl3.empty()) {
    variant.sdlLibraries.push_back(canonical(sdl3));
    variant.explanation += " (sdl2-compat) with " + sdl3;
  }
  return variant;
}

std::optional<Variant> versionVariant(std::string_view version, const SdlChoiceContext& context, std::string& error) {
#ifdef _WIN32
  (void)context;
  error = "--sdl " + std::string(version) +
          ": the builds by version are tools/build-sdl's for Linux; on Windows give the DLL's PATH";
  return std::nullopt;
#else
  const bool native = version.ends_with("-native");
  const std::string_view number = native ? version.substr(0, version.size() - 7) : version;
  // Built from the version with its "-native", so that "3.4" and "3.4-native" get different names.
  const std::string name = variantNameOf("sdl-" + std::string(version));
  std::optional<Variant> variant;
  // "2.32-native" matches neither this branch nor the one for 3 and ends in the error at the
  // bottom.
  if (number.starts_with("2.") && !native) {
    // The system's library is taken before the cache is looked at, whenever its version fits and
    // it was looked for.
    if (context.systemSdl2 && versionNames(number, context.systemSdl2->version)) {
      variant = sdlVariant(context.systemSdl2->path, context.exists);
      variant->sdlLibraries.push_back(canonical(context.systemSdl2->path));
      variant->explanation = "the system's SDL " + context.systemSdl2->version + ", " + context.systemSdl2->path;
    } else if (const std::optional<std::string> prefix = cachedSdl(context.cache, "sdl2", number)) {
      const std::string library = (fs::path(*prefix) / "lib" / kSdl2File).string();
      variant = sdlVariant(library, context.exists);
      variant->sdlLibraries.push_back(canonical(library));
      variant->explanation = "SDL " + std::string(number) + " of the cache, " + canonical(library);
    } else {
      error = "--sdl " + std::string(version) + ": the system's SDL is " +
              (context.systemSdl2 ? context.systemSdl2->version : std::string("not found")) + ", and there is " +
              notCached("sdl2", number, context.cache);
      return std::nullopt;
    }
  } else if (number.starts_with("3.")) {
    const std::optional<std::string> sdl3Prefix = cachedSdl(context.cache, "sdl3", number);
    if (!sdl3Prefix) {
      error = "--sdl " + std::string(version) + ": " + notCached("sdl3", number, context.cache);
      return std::nullopt;
    }
    const std::string sdl3 = (fs::path(*sdl3Prefix) / "lib" / kSdl3File).string();
    if (native) {
      variant = sdlVariant(sdl3, context.exists);
      variant->sdlLibraries.push_back(canonical(sdl3));
      // An SDL 3 program stays itself; an SDL 2 one gives way to its SDL 3
      // build beside it.
      if (programSdlApi(context.program) != SdlApi::kSdl3) variant->program = sdl3ProgramOf(context.program);
      variant->explanation = variant->program.value_or(context.program) + " (SDL 3) on " + canonical(sdl3);
    } else {
      // The number asked for names SDL 3, so any version of sdl2-compat will do: the linked build,
      // or else the newest.
      const std::optional<std::string> compatPrefix = cachedSdl(context.cache, "sdl2-compat", {});
      if (!compatPrefix) {
        error = "--sdl " + std::string(version) + ": " + notCached("sdl2-compat", {}, context.cache);
        return std::nullopt;
      }
      const std::string compat = (fs::path(*compatPrefix) / "lib" / kSdl2File).string();
      variant = sdlVariant(compat, context.exists, sdl3);
      variant->sdlLibraries = {canonical(compat), canonical(sdl3)};
      variant->explanation = "sdl2-compat " + canonical(compat) + " on SDL 3 " + canonical(sdl3);
    }
  } else {
    error = "--sdl " + std::string(version) + ": not a version of the builds (2.26, 2.32, 3.4, 3.4-native)";
    return std::nullopt;
  }
  // Set last, since it replaces whatever name sdlVariant gave in the branches above.
  variant->name = name;
  return variant;
#endif
}

bool sdlLoadedAsAsked(const std::vector<std::string>& expected, const std::vector<std::string>& loaded,
                      std::string& error) {
  std::vector<std::string> missing;
  // Only missing files count: further libraries in `loaded` are no failure, and an empty
  // `expected` is met by anything.
  std::copy_if(expected.begin(), expected.end(), std::back_inserter(missing), [&](const std::string& path) {
    return std::none_of(loaded.begin(), loaded.end(), [&](const std::string& each) { return samePath(each, path); });
  });
  if (missing.empty()) return true;
  error = "loaded the SDL " + joined(loaded) + ", not " + joined(missing) + " that its variant asks for";
  return false;
}

bool isHeadlessDriver(std::string_view driver) {
  // Names must match exactly, in lower case; an empty name is not headless.
  return driver == "offscreen" || driver == "dummy" || driver == "evdev";
}
