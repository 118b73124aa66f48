/*
 * Gathers what is known of a run into one origin record, in which the SDL check's driver outranks
 * the one the environment asks for.
 */
#include "sweep/capture_origin.h"

#include <utility>

CaptureOrigin captureOrigin(const std::string& program, const std::vector<std::string>& environment,
                            const VariantSdl* sdl, const MachineRecord& machine, std::string writtenBy) {
  CaptureOrigin origin;
  origin.writtenBy = std::move(writtenBy);
  origin.pollmeterVersion = machine.pollmeterVersion;
  origin.program = programOrigin(program);
  origin.hints = sdlHints(environment);
  // An empty SDL_VIDEODRIVER counts as not set.
  if (const auto asked = origin.hints.find("SDL_VIDEODRIVER"); asked != origin.hints.end() && !asked->second.empty())
    origin.videoDriver = asked->second;
  if (sdl != nullptr) {
    // All zero: the version was not known.
    if (sdl->target.version != SdlVersion{})
      origin.sdl = SdlOrigin{apiName(sdl->target.api), versionText(sdl->target.version)};
    // Has to follow the hint above, since it overwrites it; an empty driver leaves the hint's
    // value.
    if (!sdl->check.driver.empty()) origin.videoDriver = sdl->check.driver;
  }
  origin.machine = {hostName(), machine.cpuModel, machine.system};
  return origin;
}
