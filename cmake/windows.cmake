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

# SDL2.dll beside the programs, in the build tree (so they start from there)
# and in the installed bin/.
foreach(program pollmeter pollmeter-500 pollmeter-1000)
  add_custom_command(TARGET ${program} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different
            $<TARGET_FILE:SDL2::SDL2> $<TARGET_FILE_DIR:${program}>)
endforeach()
install(FILES $<TARGET_FILE:SDL2::SDL2> DESTINATION ${CMAKE_INSTALL_BINDIR})

# cpack -G ZIP: pollmeter-<version>-win64.zip holding bin/ as installed.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)
