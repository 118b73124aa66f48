# The Debian package: cpack -G DEB in the build folder makes
# pollmeter_<version>_<architecture>.deb of what cmake --install puts under
# /usr. Included from the top-level CMakeLists.txt on Linux, after every
# install rule.

# Debian's documentation folder: the licence as the package's copyright file,
# and its change log, gzipped, which every Debian package carries.
find_program(POLLMETER_GZIP gzip REQUIRED)
set(changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog ${changelog} COPYONLY)
add_custom_command(OUTPUT ${changelog}.gz
  COMMAND ${POLLMETER_GZIP} -9 -n -k -f ${changelog}
  DEPENDS ${changelog}
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${changelog}.gz)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
install(FILES ${changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(POLLMETER_MAINTAINER "pollmeter authors <pollmeter@example.org>" CACHE STRING
  "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${POLLMETER_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "measures what it costs to drain the SDL2 event queue")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "pollmeter opens an SDL2 window, drains SDL's event queue in a tight loop,
times each drain with SDL's high-resolution counter, and every 250 ms prints
one line: the drain's duration in milliseconds and counter ticks, and the
number of events since the previous line. pollmeter-500 and pollmeter-1000
wait 500 ms or 1000 ms after every pass. pollmeter-summary sums up and
compares captured lines. pollmeter-sweep runs a probe under variants of its
environment, such as SDL's hints, and compares them.")
# pollmeter-summary --plot draws with gnuplot; pollmeter-sweep --profile
# records with perf.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnuplot, linux-perf")
# Dependencies from the libraries the programs are linked with, each at the
# least version whose symbols the programs use: libsdl2, libstdc++, libc.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped, as Debian requires. The run-time error report still names the
# failed check's file, line and function, which are compiled in; its callers
# show as addresses only, where a build from source shows function, file and
# line.
set(CPACK_STRIP_FILES ON)
include(CPack)
