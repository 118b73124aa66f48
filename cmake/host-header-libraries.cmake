# pollmeter-summary's header-only libraries in a cross build: nlohmann/json
# and CLI11 from the build machine's Debian packages (nlohmann-json3-dev,
# libcli11-dev). Their CMake packages cannot be used as they are: the
# toolchain file searches the target's root only, and their targets would
# put the build machine's whole /usr/include, C library headers and all, on
# the target compiler's path. So their header folders alone are copied into
# the build tree and named by imported targets of the same names.
set(POLLMETER_HOST_INCLUDE /usr/include CACHE PATH "Where the build machine's header-only libraries are")
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
foreach(entry "nlohmann_json::nlohmann_json|nlohmann|nlohmann/json.hpp" "CLI11::CLI11|CLI|CLI/CLI.hpp")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 target)
  list(GET entry 1 folder)
  list(GET entry 2 header)
  if(NOT EXISTS ${POLLMETER_HOST_INCLUDE}/${header})
    message(FATAL_ERROR "${POLLMETER_HOST_INCLUDE}/${header} is missing: apt-get install nlohmann-json3-dev libcli11-dev")
  endif()
  file(COPY ${POLLMETER_HOST_INCLUDE}/${folder} DESTINATION ${host_headers})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE ${host_headers})
endforeach()
