# The Windows build: what differs from the Linux one besides the sources'
# own _WIN32 branches. Included from the top-level CMakeLists.txt.

# The compiler's C++ and threads run-time libraries are linked into each
# program, so bin/ needs SDL2.dll beside the programs and nothing else: no
# libstdc++-6.dll, libgcc_s_seh-1.dll or libwinpthread-1.dll that could clash
# with other copies on a user's PATH. MSVC links its own run time as usual.
add_library(pollmeter_static_runtime INTERFACE)
if(MINGW)
  target_link_options(pollmeter_static_runtime INTERFACE -static-libgcc -static-libstdc++ -static)
endif()
foreach(program pollmeter pollmeter-500 pollmeter-1000)
  target_link_libraries(${program} PRIVATE pollmeter_static_runtime)
endforeach()

# Debug sections only where they serve. The probes' run-time error report
# names each caller by module and offset, which addr2line turns into function
# and source line with .debug_info, .debug_abbrev, .debug_line,
# .debug_line_str, .debug_str, .debug_rnglists and .debug_aranges; the
# locations of variables (.debug_loclists) and DWARF's unwind tables
# (.debug_frame: Windows unwinds with .pdata and .xdata) go. pollmeter-summary
# and pollmeter-sweep name no callers: they keep no debug sections, nor their
# symbol tables.
find_program(POLLMETER_OBJCOPY NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-objcopy objcopy REQUIRED)
set(probe_programs pollmeter pollmeter-500 pollmeter-1000)
if(POLLMETER_SDL3)
  list(APPEND probe_programs pollmeter-sdl3 pollmeter-500-sdl3 pollmeter-1000-sdl3)
endif()
foreach(program IN LISTS probe_programs)
  add_custom_command(TARGET ${program} POST_BUILD
    COMMAND ${POLLMETER_OBJCOPY} --remove-section=.debug_loclists --remove-section=.debug_frame
            $<TARGET_FILE:${program}>)
endforeach()
# Nor are they compiled with any: the linker would drop it again, and their
# JSON and command-line templates make debug information the dearest part of
# a cross build.
if(MINGW)
  target_link_options(pollmeter-summary PRIVATE -s)
  foreach(target model formats cli summary pollmeter-summary sweep pollmeter-sweep)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE -g0)
    endif()
  endforeach()
  if(TARGET pollmeter-sweep)
    target_link_options(pollmeter-sweep PRIVATE -s)
  endif()
endif()

# SDL2.dll beside the programs, in the build tree (so they start from there)
# and in the installed bin/.
foreach(program pollmeter pollmeter-500 pollmeter-1000)
  add_custom_command(TARGET ${program} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different
            $<TARGET_FILE:SDL2::SDL2> $<TARGET_FILE_DIR:${program}>)
endforeach()
install(FILES $<TARGET_FILE:SDL2::SDL2> DESTINATION ${CMAKE_INSTALL_BINDIR})

# The programs on SDL 3, likewise, with SDL3.dll beside them: in sdl3/ of the
# build tree and in sdl3/ beside bin/ in the install.
if(POLLMETER_SDL3)
  foreach(program pollmeter pollmeter-500 pollmeter-1000)
    target_link_libraries(${program}-sdl3 PRIVATE pollmeter_static_runtime)
    add_custom_command(TARGET ${program}-sdl3 POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different
              $<TARGET_FILE:SDL3::SDL3> $<TARGET_FILE_DIR:${program}-sdl3>)
  endforeach()
  install(TARGETS pollmeter-sdl3 pollmeter-500-sdl3 pollmeter-1000-sdl3 RUNTIME DESTINATION sdl3)
  install(FILES $<TARGET_FILE:SDL3::SDL3> DESTINATION sdl3)
endif()

# Beside bin/, for whoever unpacks the zip: what the programs are and how to
# read them, and the licences, all with CR LF so that every Windows editor
# shows their lines. SDL's licences come from the SDLs that were built
# against: SDL's own install (share/licenses/SDL2, share/licenses/SDL3) or
# vcpkg's ports (share/sdl2, share/sdl3).
find_file(POLLMETER_SDL2_LICENSE NAMES LICENSE.txt copyright
  HINTS ${SDL2_DIR}/../../../share/licenses/SDL2 ${SDL2_DIR}
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
if(POLLMETER_SDL3)
  find_file(POLLMETER_SDL3_LICENSE NAMES LICENSE.txt copyright
    HINTS ${SDL3_DIR}/../../../share/licenses/SDL3 ${SDL3_DIR}
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
endif()
# Writes `text` with CR LF line ends as NAME beside bin/ in the install.
function(pollmeter_windows_note name text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/windows-notes/${name} "${text}")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/windows-notes/${name} DESTINATION .)
endfunction()
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/packaging/README.txt text)
# Lines marked @sdl3@ speak of sdl3/, and are there only when it is.
if(POLLMETER_SDL3)
  string(REPLACE "@sdl3@" "" text "${text}")
else()
  string(REGEX REPLACE "@sdl3@[^\n]*\n" "" text "${text}")
endif()
string(CONFIGURE "${text}" text @ONLY)
pollmeter_windows_note(README.txt "${text}")
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE text)
pollmeter_windows_note(LICENSE.txt "${text}")
file(READ ${POLLMETER_SDL2_LICENSE} text)
pollmeter_windows_note(SDL2-LICENSE.txt "${text}")
if(POLLMETER_SDL3)
  file(READ ${POLLMETER_SDL3_LICENSE} text)
  pollmeter_windows_note(SDL3-LICENSE.txt "${text}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/README.txt ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE
  ${POLLMETER_SDL2_LICENSE} ${POLLMETER_SDL3_LICENSE})

# cpack -G ZIP: pollmeter-<version>-win64.zip holding what is installed: bin/,
# sdl3/ and the notes beside them.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
