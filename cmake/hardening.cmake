# Hardening of the default build on Linux (ELF): fortified libc calls, stack
# protector and stack-clash probes, control-flow protection, a position-
# independent executable with full RELRO and a non-executable stack.
# Other platforms and toolchains get none of it, and neither do the
# sanitizer and fuzzing builds, whose runtimes bring checks of their own.
# Each flag is taken only where the compiler or linker accepts it.
#
# Sets POLLMETER_HARDENED when the flags are in force. Include before any
# target is defined: position independence is a default for new targets.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

add_library(pollmeter_hardening INTERFACE)
set(POLLMETER_HARDENED OFF)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT POLLMETER_SANITIZE AND NOT POLLMETER_FUZZ)
  check_pie_supported(OUTPUT_VARIABLE pie_support LANGUAGES CXX)
  if(CMAKE_CXX_LINK_PIE_SUPPORTED)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  else()
    message(WARNING "no position-independent executables: ${pie_support}")
  endif()

  foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "POLLMETER_CXX_HAS${flag}" accepted)
    check_cxx_compiler_flag(${flag} ${accepted})
    if(${accepted})
      target_compile_options(pollmeter_hardening INTERFACE ${flag})
    endif()
  endforeach()
  # Fortification works only in optimised code; a level set by the toolchain's
  # defaults is replaced rather than redefined.
  target_compile_options(pollmeter_hardening INTERFACE
    "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")

  foreach(flag "LINKER:-z,relro,-z,now" "LINKER:-z,noexecstack")
    string(MAKE_C_IDENTIFIER "POLLMETER_LINKER_HAS${flag}" accepted)
    check_linker_flag(CXX "${flag}" ${accepted})
    if(${accepted})
      target_link_options(pollmeter_hardening INTERFACE "${flag}")
    endif()
  endforeach()
  set(POLLMETER_HARDENED ON)
endif()
