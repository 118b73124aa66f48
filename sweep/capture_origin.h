// The origin record (model/origin.h) of a capture that a probe makes:
// made of what the sweep knows of the run, so that pollmeter-sweep --save
// and tools/run (through pollmeter-origin) write the same record.
#pragma once

#include <string>
#include <vector>

#include "model/origin.h"
#include "sweep/machine.h"
#include "sweep/sdl_choice.h"

/// The record of a capture made by the program at `program` under exactly
/// `environment` ("NAME=VALUE"), on `sdl` as pollmeter-sdl-check found it
/// (nullptr: not checked; the driver is then SDL_VIDEODRIVER's, if set),
/// on `machine`, written by `writtenBy`.
CaptureOrigin captureOrigin(const std::string& program, const std::vector<std::string>& environment,
                            const VariantSdl* sdl, const MachineRecord& machine, std::string writtenBy);

