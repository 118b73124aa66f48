// Where a capture came from: the program that wrote it, the SDL and video
// driver it ran on, the SDL hints of its environment and the machine, kept
// in a small JSON file beside the capture (CAPTURE.origin.json) by
// pollmeter-sweep --save and tools/run. A capture's text does not say any
// of this, and a comparison of unlike captures (a paced program against a
// free-running one, two SDLs) gives a verdict that says nothing of a change.
// The record is never required: a capture without one is compared as ever.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

/// The version of the record's layout that this code writes and reads.
inline constexpr int kOriginSchema = 1;

/// The program that wrote a capture.
struct ProgramOrigin {
  std::string name;              ///< its file name without ".exe": "pollmeter", "pollmeter-500"
  std::optional<bool> paced;     ///< true when it waits after every pass; none for a program not known
  std::optional<unsigned> waitMs;  ///< the wait after every pass (ms) of a paced program

  bool operator==(const ProgramOrigin&) const = default;
};

/// The SDL whose code ran in the program.
struct SdlOrigin {
  std::string api;      ///< "sdl2", "sdl2-compat" or "sdl3"
  std::string version;  ///< "2.26.5": SDL 3's under sdl2-compat

  bool operator==(const SdlOrigin&) const = default;
};

/// The machine a capture was made on.
struct MachineOrigin {
  std::string host;      ///< its host name; empty when not known
  std::string cpuModel;  ///< empty when the system does not say
  std::string kernel;    ///< "Linux 6.1.0-18-amd64", "Windows 10.0.19045"

  bool operator==(const MachineOrigin&) const = default;
};

/// What the record beside a capture holds.
struct CaptureOrigin {
  std::string writtenBy;         ///< "pollmeter-sweep", "tools/run"
  std::string pollmeterVersion;  ///< empty when not known
  ProgramOrigin program;
  std::optional<SdlOrigin> sdl;            ///< none when SDL could not be looked at
  std::optional<std::string> videoDriver;  ///< the driver SDL chose, or else the one asked for
  std::map<std::string, std::string> hints;  ///< the SDL_* variables of the program's environment
  MachineOrigin machine;

  bool operator==(const CaptureOrigin&) const = default;
};

/// The record's path for the capture at `capture`: the capture's own path
/// with ".origin.json" added (a.txt: a.txt.origin.json).
std::filesystem::path originPathOf(const std::filesystem::path& capture);

/// The program at `path` (a path or a file name): its name, and its pace
/// where the name is one of the probes'.
ProgramOrigin programOrigin(std::string_view path);

/// The SDL_* entries of `environment` ("NAME=VALUE"), by name.
std::map<std::string, std::string> sdlHints(const std::vector<std::string>& environment);

/// This machine's host name; empty when the system does not give one.
std::string hostName();

/// The record as its JSON document, "schema" first.
nlohmann::ordered_json originJson(const CaptureOrigin& origin);

/// The record that the JSON document `text` holds; none, with `error`
/// set, when it is no such record or one of another schema.
std::optional<CaptureOrigin> originFromJson(std::string_view text, std::string& error);

/// Writes `origin` beside the capture at `capture` (originPathOf); false,
/// with `error` set, when it cannot.
bool writeOrigin(const std::filesystem::path& capture, const CaptureOrigin& origin, std::string& error);

/// A record is a few hundred bytes; one larger than this (bytes) is not one.
inline constexpr std::size_t kLargestOrigin = std::size_t{1} << 16;

/// The text of the record beside the capture at `capture`, at most
/// kLargestOrigin bytes and one more, so that a larger one shows; none when
/// there is no record or it cannot be read, which is not a failure: the
/// record is never required.
std::optional<std::string> readOriginText(const std::filesystem::path& capture);

/// "pollmeter-500 (paced, 500 ms) on SDL 2.26.5 (sdl2), video driver x11":
/// the record in words.
std::string originText(const CaptureOrigin& origin);
