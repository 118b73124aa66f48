#include "probe/guards.h"
#include "probe/heap_use.h"
#include "probe/standard_output.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

#ifdef _MSC_VER
#include <intrin.h>
#endif
#ifdef _WIN32
#include <stdlib.h>
#include <windows.h>
#else
#include <boost/stacktrace.hpp>
#include <unistd.h>
#endif

std::uint16_t outputStatus = 0;

namespace {

std::string decimal(std::uint64_t value) {
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  return {digits.data(), end};
}

/// `address` as sixteen upper-case hexadecimal digits.
std::string hex16(std::uintptr_t address) {
  std::string text(16, '0');
  for (std::size_t i = 16; i-- > 0; address >>= 4) text[i] = "0123456789ABCDEF"[address & 0xF];
  return text;
}

#ifdef _WIN32
// MinGW has no Boost.Stacktrace backend that reads its DWARF line tables, so
// the Windows trace names each caller by module and offset from the module's
// load address, which addr2line or a debugger turns into a source line.
/// One "  called from $ADDR module+0xOFFSET" line per caller of the function
/// that called raiseRunTimeError, innermost first.
[[gnu::always_inline]] inline void appendCallTrace(std::string& report) {
  void* frames[64];
  // Frame 0 is raiseRunTimeError, frame 1 the function holding the failed
  // guard, already named by the locating line.
  const USHORT count = RtlCaptureStackBackTrace(2, 64, frames, nullptr);
  for (USHORT i = 0; i < count && frames[i] != nullptr; ++i) {
    // Each frame holds a return address; one byte back lies inside the call.
    const auto callAt = reinterpret_cast<std::uintptr_t>(frames[i]) - 1;
    HMODULE module = nullptr;
    char path[MAX_PATH];
    DWORD length = 0;
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(callAt), &module) != 0)
      length = GetModuleFileNameA(module, path, sizeof path);
    // A frame outside every module is past the thread's start, where the
    // unwinder only finds what lies on the stack.
    if (length == 0 || length >= sizeof path) break;
    std::string_view name(path, length);
    name.remove_prefix(name.find_last_of("\\/") + 1);  // npos + 1 keeps it whole
    std::array<char, 20> offset{};
    const auto end = std::to_chars(offset.data(), offset.data() + offset.size(),
                                   callAt - reinterpret_cast<std::uintptr_t>(module), 16)
                         .ptr;
    report += "  called from $" + hex16(callAt) + " " + std::string(name) + "+0x" +
              std::string(offset.data(), end) + "\n";
  }
}
#else
/// One "  called from $ADDR function at file:line" line per caller of the
/// function that called raiseRunTimeError, innermost first.
[[gnu::always_inline]] inline void appendCallTrace(std::string& report) {
  // Frame 0 is the function holding the failed guard, already named by the
  // locating line; the trace lists its callers.
  const boost::stacktrace::stacktrace callers(2, 64);
  for (const boost::stacktrace::frame& caller : callers) {
    // Each frame holds a return address; one byte back names the line of the
    // call itself rather than the line after it.
    const auto callAt = reinterpret_cast<std::uintptr_t>(caller.address()) - 1;
    report += "  called from $" + hex16(callAt) + " " +
              boost::stacktrace::to_string(boost::stacktrace::frame(
                  // NOLINTNEXTLINE(performance-no-int-to-ptr): the address is only looked up, never followed
                  reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(callAt))) +
              "\n";
  }
}
#endif

}  // namespace

void raiseRunTimeError(std::uint16_t code, SourceLocation at) {
  // The return address lies just after the call of this function at the failed
  // guard; one byte back is inside that call instruction, so the address always
  // belongs to the call site, even when the call is the last of its function.
#if defined(_MSC_VER) && !defined(__clang__)
  const auto failedAt = reinterpret_cast<std::uintptr_t>(_ReturnAddress()) - 1;
#else
  const auto failedAt = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) - 1;
#endif
  std::string report = "Runtime error " + decimal(code) + " at $" + hex16(failedAt) + "\n";
  report += "  at " + std::string(at.file_name()) + ":" + decimal(at.line()) + " in " +
            at.function_name() + "\n";
  appendCallTrace(report);
  report += "\n";
  writeStandardError(report);
  writeHeapSummary();
  _exit(code);
}
