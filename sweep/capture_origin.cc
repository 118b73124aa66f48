#include "sweep/capture_origin.h"

#include <utility>

namespace {

/// "2.26.5"; none when the version is not known (all zero).
std::optional<std::string> versionText(const SdlVersion& version) {
  if (version == SdlVersion{}) return std::nullopt;
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

}  // namespace

const char* sdlApiName(SdlApi api) {
  switch (api) {
    case SdlApi::kSdl2: return "sdl2";
    case SdlApi::kSdl2Compat: return "sdl2-compat";
    case SdlApi::kSdl3: return "sdl3";
  }
  return "sdl2";
}

CaptureOrigin captureOrigin(const std::string& program, const std::vector<std::string>& environment,
                            const VariantSdl* sdl, const MachineRecord& machine, std::string writtenBy) {
  CaptureOrigin origin;
  origin.writtenBy = std::move(writtenBy);
  origin.pollmeterVersion = machine.pollmeterVersion;
  origin.program = programOrigin(program);
  origin.hints = sdlHints(environment);
  if (const auto asked = origin.hints.find("SDL_VIDEODRIVER"); asked != origin.hints.end() && !asked->second.empty())
    origin.videoDriver = asked->second;
  if (sdl != nullptr) {
    if (const std::optional<std::string> version = versionText(sdl->target.version))
      origin.sdl = SdlOrigin{sdlApiName(sdl->target.api), *version};
    if (!sdl->check.driver.empty()) origin.videoDriver = sdl->check.driver;
  }
  origin.machine = {hostName(), machine.cpuModel, machine.system};
  return origin;
}
