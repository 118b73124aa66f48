# The sanitizer build (POLLMETER_SANITIZE) and the fuzzing build
# (POLLMETER_FUZZ, clang only). Both instrument every target of the project,
# so include before any target is defined.
if(POLLMETER_SANITIZE AND POLLMETER_FUZZ)
  message(FATAL_ERROR "POLLMETER_SANITIZE and POLLMETER_FUZZ are separate builds")
endif()

if(POLLMETER_SANITIZE)
  # Unoptimised, with line tables only: full reports with file and line, and
  # nothing optimised away that the sanitizers would have checked. clang
  # instruments and compiles a source at -O0 in well under half the CPU time
  # of -O1 (a test source here: 5.9 s against 14.1), which is most of this
  # build's time; what the instrumented programs cost to run is measured by
  # no case (the end-to-end cases' allowances aside).
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O0 -g1 -DNDEBUG")
  # Any finding ends the process with a failure, so a test cannot pass over it.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis sees through the instrumentation poorly and warns of
    # uninitialised members inside libstdc++'s <regex> and <functional>.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

if(POLLMETER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "POLLMETER_FUZZ needs clang (libFuzzer): CC=clang CXX=clang++")
  endif()
  # -O1 with line tables only: the findings' file and line, and optimised
  # enough that the fuzzers' bounded time runs many inputs.
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  # The fuzz target itself adds -fsanitize=fuzzer, which brings libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
