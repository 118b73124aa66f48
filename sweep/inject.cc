/*
 * Reads an injection request and tells how many events one injection yields. Parsing tries the
 * entries of kKinds against injectKindName, so a new kind needs a place in that list and in both
 * switches.
 */
#include "sweep/inject.h"

#include <array>
#include <charconv>
#include <cmath>

namespace {

constexpr std::array<InjectKind, 4> kKinds = {InjectKind::kMotions, InjectKind::kKeys, InjectKind::kButtons,
                                              InjectKind::kWheel};

}  // namespace

const char* injectKindName(InjectKind kind) {
  switch (kind) {
    case InjectKind::kMotions: return "motions";
    case InjectKind::kKeys: return "keys";
    case InjectKind::kButtons: return "buttons";
    case InjectKind::kWheel: return "wheel";
  }
  return "motions";
}

std::optional<Injection> parseInjection(std::string_view text, std::string& error) {
  const std::size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  Injection injection;
  bool known = false;
  for (const InjectKind kind : kKinds)
    if (name == injectKindName(kind)) {
      injection.kind = kind;
      known = true;
    }
  // Without a colon the whole text is the name and the rate is empty, which is refused below.
  const std::string_view rate = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  const auto [end, failed] = std::from_chars(rate.data(), rate.data() + rate.size(), injection.perSecond);
  // Comparing end with the rate's end refuses trailing characters: "keys:20x" stops at the x. The
  // negated range test also refuses NaN.
  if (!known || rate.empty() || failed != std::errc() || end != rate.data() + rate.size() ||
      !(injection.perSecond > 0 && injection.perSecond <= 1e6)) {
    error = "--inject " + std::string(text) + ": not KIND:RATE, KIND one of motions, keys, buttons, wheel and RATE "
            "in (0, 1000000] a second";
    return std::nullopt;
  }
  // 300 presses at 3 ms each take up 900 ms of a second; exactly 300 passes.
  if (injection.kind == InjectKind::kKeys && injection.perSecond > kMostKeysPerSecond) {
    error = "--inject " + std::string(text) + ": at most 300 keys a second, each press 3 ms after the one before, "
            "so that SDL does not take it for the key's auto-repeat";
    return std::nullopt;
  }
  return injection;
}

unsigned eventsPerInjection(InjectKind kind, SdlApi api) {
  switch (kind) {
    case InjectKind::kMotions: return 1;
    // Any SdlApi value but kSdl3 counts the text-input event.
    case InjectKind::kKeys: return api == SdlApi::kSdl3 ? 2 : 3;
    case InjectKind::kButtons: return 2;
    case InjectKind::kWheel: return 1;
  }
  return 1;
}
