# A CMake project declared `project(host C)` built against the installed
# files: find_package(kestravon), one host linking kestravon::kestravon_static
# and one kestravon::kestravon. Each renders the demo song on the AdLib through
# kv_render() and must match the installed program's render of the same run.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=<tests/library> -DCC=... -DCFLAGS=... -DSCRATCH=... -P c_host_test.cmake
cmake_minimum_required(VERSION 3.25)

set(SECONDS 5)
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/run)
set(prefix ${SCRATCH}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/must.cmake)

must(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
# CFLAGS: the build's own C flags (a sanitizer build's runtime must come first).
must(${CMAKE_COMMAND} -S ${SOURCE_DIR}/c_host -B ${SCRATCH}/host -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${CC} "-DCMAKE_C_FLAGS=${CFLAGS}" -DHOST_SOURCE=${SOURCE_DIR}/installed_render_test.c
    -DCMAKE_BUILD_RPATH=${prefix}/lib)
must(${CMAKE_COMMAND} --build ${SCRATCH}/host)

set(song ${prefix}/share/kestravon/vorlek.mid)
must(${prefix}/bin/kestravon --song ${song} --board adlib --offline --seconds ${SECONDS}
    --render ${SCRATCH}/adlib.wav)
foreach(host host_static host_shared)
    must(${SCRATCH}/host/${host} ${song} ${SECONDS} adlib ${SCRATCH}/adlib.wav)
    message("${host}: ${out}")
endforeach()
file(REMOVE_RECURSE ${SCRATCH})
