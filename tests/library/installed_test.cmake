# The build installed into a scratch prefix and used from there, as a host
# uses it: the installed program renders the demo song offline, and a C test
# built with nothing but the installed header and `pkg-config --cflags --libs
# kestravon` renders the same runs through kv_render() and compares.
#
#   cmake -DBUILD_DIR=... -DSOURCE=<the C test> -DCC=... -DCFLAGS=... -DSCRATCH=... -P installed_test.cmake
# Exit: 0 passed, non-zero failed; "SKIPPED:" in the output when a part is missing.
cmake_minimum_required(VERSION 3.25)

set(SECONDS 10)
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/run)
set(prefix ${SCRATCH}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/must.cmake)

must(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed bin/kestravon include/kestravon.h share/kestravon/vorlek.mid
        share/man/man1/kestravon.1.gz lib/cmake/kestravon/kestravonConfig.cmake)
    if(NOT EXISTS ${prefix}/${installed})
        message(FATAL_ERROR "not installed: ${installed}")
    endif()
endforeach()
file(GLOB pc_files ${prefix}/lib*/pkgconfig/kestravon.pc ${prefix}/lib/*/pkgconfig/kestravon.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)

# The C test, against the installed files only.
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
must(pkg-config --cflags --libs kestravon)
separate_arguments(flags UNIX_COMMAND "${out}")
# CFLAGS: the build's own C flags (a sanitizer build's runtime must come first).
separate_arguments(build_cflags UNIX_COMMAND "${CFLAGS}")
must(${CC} -std=c99 -pedantic -Wall -Wextra -Werror ${build_cflags} ${SOURCE} ${flags} -lm
    -Wl,-rpath,${lib_dir} -o ${SCRATCH}/installed_render_test)

# The current directory holds no song: the program plays the installed one
# and says so.
set(song ${prefix}/share/kestravon/vorlek.mid)
must(${prefix}/bin/kestravon --board adlib --offline --seconds ${SECONDS}
    --render ${SCRATCH}/adlib.wav)
if(NOT err MATCHES "kestravon: playing .${song}.\n")
    message(FATAL_ERROR "the program did not say it plays the installed song:\n${err}")
endif()
must(${SCRATCH}/installed_render_test ${song} ${SECONDS} adlib ${SCRATCH}/adlib.wav)
message("${out}")

if(NOT EXISTS /usr/share/sounds/sf2/FluidR3_GM.sf2)
    message("SKIPPED: the Roland: no soundfont at /usr/share/sounds/sf2/FluidR3_GM.sf2 (fluid-soundfont-gm)")
    return()
endif()
must(${prefix}/bin/kestravon --song ${song} --board roland --offline --seconds ${SECONDS}
    --render ${SCRATCH}/roland.wav)
must(${SCRATCH}/installed_render_test ${song} ${SECONDS} roland ${SCRATCH}/roland.wav)
message("${out}")
file(REMOVE_RECURSE ${SCRATCH})
