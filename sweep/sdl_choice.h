// The SDL each variant runs its probe on: --sdl's choices (a library's path,
// or the project's own builds by version from tools/build-sdl's cache), the
// look that pollmeter-sdl-check takes under a variant's environment before
// the sweep (the libraries SDL loads, their versions as they report them,
// the video driver SDL chooses), and the SdlTarget made of it.
//
// The driver is read by SDL itself, in a process of the sweep's own under the
// variant's environment, rather than guessed from the probe's maps or
// sockets: SDL 2 loads libX11 and libwayland-client while it tries drivers
// and keeps them when it falls back to another, and a socket's peer is not
// named in /proc. The probe loads the same library by the same name under
// the same environment, which every run checks in the probe's own process.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sweep/machine.h"
#include "sweep/process.h"
#include "sweep/sdl_target.h"
#include "sweep/variant.h"

/// What pollmeter-sdl-check saw under one environment.
struct SdlCheck {
  std::vector<LoadedLibrary> libraries;  ///< each SDL loaded, with the version it reports
  std::string driver;                    ///< the video driver SDL chose
  std::vector<std::string> drivers;      ///< the video drivers built into that SDL, in its order
};

/// A variant's SDL as checked before the sweep.
struct VariantSdl {
  SdlTarget target;
  SdlCheck check;
};

/// Parses pollmeter-sdl-check's standard output; none, with `error` set, on
/// its "error" line or on output it does not write.
std::optional<SdlCheck> parseSdlCheck(std::string_view output, std::string& error);

/// pollmeter-sdl-check beside this program, or where installed
/// (../libexec/pollmeter); none when it is in neither.
std::optional<std::string> sdlCheckPath();

/// Runs `checker` for a probe of `programApi` (at `program`, whose folder a
/// Windows probe takes its SDL DLL from; empty: none) with exactly
/// `environment`; none, with `error` set, when SDL cannot be loaded or its
/// video not started.
std::optional<SdlCheck> checkSdl(ProcessLauncher& launcher, const std::string& checker, SdlApi programApi,
                                 const std::vector<std::string>& environment, std::string& error,
                                 const std::string& program = {});

/// One look asked of pollmeter-sdl-check: for a probe of `api` at `program`
/// (empty: none) under exactly `environment`.
struct SdlCheckRequest {
  SdlApi api = SdlApi::kSdl2;
  std::string program;
  std::vector<std::string> environment;

  auto operator<=>(const SdlCheckRequest&) const = default;
};

/// What one look found: the check, or why there is none.
struct SdlCheckAnswer {
  std::optional<SdlCheck> check;
  std::string error;
};

/// The answers to `requests`, in their order, each as checkSdl gives it.
/// Requests alike (API, program and every environment entry in its place)
/// share one run of `checker`, since nothing else reaches it; at most
/// `atOnce` (1 or more) run at the same time. `answered`, when set, is told
/// (distinct runs ended, distinct runs in all) as each run ends.
std::vector<SdlCheckAnswer> checkSdlEach(ProcessLauncher& launcher, const std::string& checker,
                                         const std::vector<SdlCheckRequest>& requests, std::size_t atOnce,
                                         const std::function<void(std::size_t, std::size_t)>& answered = {});

/// The target of a probe of `programApi` that loads `check`'s libraries
/// under `environment`; its version is SDL 3's wherever SDL 3 is loaded.
SdlTarget targetOf(SdlApi programApi, const SdlCheck& check, const std::vector<std::string>& environment);

/// The SDL of `variant` run on `program` (a path) from `base`, the
/// environment it changes: its target and what the check saw; none, with
/// `error` set, as checkSdl.
std::optional<VariantSdl> sdlTargetOf(ProcessLauncher& launcher, const std::string& checker,
                                     const std::string& program, const Variant& variant,
                                     const std::vector<std::string>& base, std::string& error);

/// The video drivers of the SDL that `program` loads under `base` that
/// start there, in SDL's order: each driver built into it tried by
/// pollmeter-sdl-check with SDL_VIDEODRIVER set to it. None, `error` set,
/// when SDL cannot be started at all.
std::optional<std::vector<std::string>> startingVideoDrivers(ProcessLauncher& launcher, const std::string& checker,
                                                             const std::string& program,
                                                             const std::vector<std::string>& base, std::string& error);

/// kSdl3 when the executable at `path` links SDL 3 (its file names
/// libSDL3.so.0 or SDL3.dll, as its import does), else kSdl2.
SdlApi programSdlApi(const std::string& path);

/// The paths of `libraries`, in their order.
std::vector<std::string> libraryPaths(const std::vector<LoadedLibrary>& libraries);

/// True when the file at `path` holds the bytes `text`; read in pieces.
bool fileHolds(const std::string& path, std::string_view text);

/// The SDL 3 build of the program at `path`: FOLDER/sdl3/NAME.
std::string sdl3ProgramOf(const std::string& path);

/// tools/build-sdl's cache: $XDG_CACHE_HOME/pollmeter, or
/// $HOME/.cache/pollmeter, from `environment`; empty when neither is set.
std::string sdlCacheFolder(const std::vector<std::string>& environment);

/// The prefix of tools/build-sdl's complete Linux build of `library`
/// ("sdl2", "sdl3", "sdl2-compat") in `cache` whose version `version` names
/// ("2.32" any 2.32.x, "2.32.10" that one; empty any): the one its link
/// names when it fits, else the newest version. None when there is none.
std::optional<std::string> cachedSdl(const std::string& cache, std::string_view library, std::string_view version);

/// --sdl's value: [NAME=]PATH or [NAME=]VERSION.
struct SdlArgument {
  std::string name;   ///< empty when none is given
  std::string value;  ///< PATH or VERSION
};

/// Splits "NAME=VALUE" where the text before the first '=' may name a
/// variant; otherwise the whole text is the value.
SdlArgument splitSdlArgument(std::string_view text);

/// True for the versions --sdl takes: MAJOR.MINOR[.PATCH][-native].
bool isSdlVersion(std::string_view text);

/// Distinct variant names for the libraries at `paths` (absolute):
/// "sdl-FILE", or where two share a file name, "sdl-FOLDER-FILE" with the
/// nearest folder that tells them apart. Names may still collide when the
/// paths differ only past 64 characters.
std::vector<std::string> sdlVariantNames(const std::vector<std::string>& paths);

/// What --sdl needs to know to make a variant.
struct SdlChoiceContext {
  std::string cache;                      ///< sdlCacheFolder's
  std::string program;                    ///< the sweep's probe, a path
  std::optional<LoadedLibrary> systemSdl2;  ///< the system's libSDL2 and its version; none when not looked for
  bool (*exists)(const std::string& path) = nullptr;
};

/// The variant of --sdl PATH (absolute, an existing file): for sdl2-compat,
/// with the SDL 3 beside it or else the cache's; none, with `error` set,
/// when sdl2-compat has no SDL 3 in either.
std::optional<Variant> pathVariant(const std::string& path, const SdlChoiceContext& context, std::string& error);

/// The variant of --sdl VERSION, named "sdl-VERSION": 2.x the system's SDL
/// when its version fits, else the cache's SDL 2; 3.x the sweep's program on
/// the cache's SDL 3 through sdl2-compat; 3.x-native the SDL 3 program
/// beside the sweep's (the sweep's own when it is one) on the cache's SDL 3.
/// None, with `error` set, when the cache has no such build.
std::optional<Variant> versionVariant(std::string_view version, const SdlChoiceContext& context, std::string& error);

/// True when a probe that loaded `loaded` loaded every file of `expected`,
/// what its variant asks for (on Windows paths compare without case, either
/// slash); else false, with `error` saying which it loaded instead.
bool sdlLoadedAsAsked(const std::vector<std::string>& expected, const std::vector<std::string>& loaded,
                      std::string& error);

/// True for SDL's video drivers that draw to no display.
bool isHeadlessDriver(std::string_view driver);
