# The include checker on small trees of its own: each case writes one file
# under the project's own table of rules and says whether the checker must
# pass it, and which line it must name when it does not.
#
#   cmake -DCHECKER=<include_rules.cmake> -DTABLE=<include_rules.txt> -DSCRATCH=<empty folder>
#         -P include_rules_test.cmake
cmake_minimum_required(VERSION 3.25)

file(READ "${TABLE}" RULES)
# The folders the table names, each made in every case's tree (the checker
# wants every folder of its table to be there).
string(REGEX MATCHALL "\n[a-z]+/" folders "\n${RULES}")
string(REPLACE "\n" "" folders "${folders}")

set(failures 0)

# case(name file expected text): `expected` is PASS, or the line the checker
# must report (file:line: #include ...).
function(case name file expected text)
    set(tree "${SCRATCH}/${name}")
    file(REMOVE_RECURSE "${tree}")
    foreach(folder IN LISTS folders)
        file(MAKE_DIRECTORY "${tree}/${folder}")
    endforeach()
    get_filename_component(folder "${tree}/${file}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(WRITE "${tree}/rules.txt" "${RULES}")
    file(WRITE "${tree}/${file}" "${text}")
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -DROOT=${tree} -DRULES=${tree}/rules.txt -P "${CHECKER}"
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(expected STREQUAL "PASS")
        if(NOT status EQUAL 0)
            message(NOTICE "${name}: refused, expected to pass:\n${out}")
            math(EXPR failures "${failures} + 1")
        endif()
    else()
        string(FIND "${out}" "${expected}" at)
        if(status EQUAL 0 OR at EQUAL -1)
            message(NOTICE "${name}: expected a refusal naming `${expected}`, got status ${status}:\n${out}")
            math(EXPR failures "${failures} + 1")
        endif()
    endif()
    set(failures ${failures} PARENT_SCOPE)
endfunction()

case(driver_own_and_standard_headers driver/a.cpp PASS [=[
#include "driver/adlib/voices.h"
#include "platform/platform.h"

#include <cstdint>
// #include "outputs/midi/midi_bytes.h" (a comment is not an include)
const char* text = "#include \"app/run.h\"; [";
]=])
case(driver_includes_an_output driver/sequencer/b.cpp
    [=[driver/sequencer/b.cpp:3: #include "outputs/midi/midi_bytes.h"]=] [=[
#include "driver/sequencer/timer.h"
// the driver's statuses
#include "outputs/midi/midi_bytes.h"
]=])
case(driver_includes_the_machine_behind_platform_h driver/c.h
    [=[driver/c.h:1: #include "platform/machine.h"]=] [=[
#include "platform/machine.h"
]=])
case(driver_includes_a_host_library driver/d.cpp [=[driver/d.cpp:2: #include <SDL.h>]=] [=[
#include <cstdint>
  #  include <SDL.h>
]=])
case(driver_includes_a_system_header driver/e.cpp [=[driver/e.cpp:1: #include <unistd.h>]=] [=[
#include <unistd.h>
]=])
case(driver_includes_relatively driver/adlib/f.cpp [=[driver/adlib/f.cpp:1: #include "voices.h"]=] [=[
#include "voices.h"
]=])
case(app_includes_the_player app/g.cpp PASS [=[
#include "player/player.h"
#include <SDL.h>
]=])
case(app_includes_a_driver_header app/h.cpp [=[app/h.cpp:2: #include "driver/pcdriv.h"]=] [=[
#include "player/player.h"
#include "driver/pcdriv.h"
]=])

# The portable floors name no host library, and nothing includes upward.
case(outputs_includes_a_host_library outputs/audio/i.cpp
    [=[outputs/audio/i.cpp:2: #include <sndfile.h>]=] [=[
#include "outputs/audio/audio_sink.h"
#include <sndfile.h>
]=])
case(outputs_includes_the_run_layer outputs/j.h [=[outputs/j.h:1: #include "run/provenance.h"]=] [=[
#include "run/provenance.h"
]=])
case(outputs_uses_posix_headers outputs/midi/k.cpp PASS [=[
#include "outputs/midi/midi_queue.h"
#include "platform/clock.h"
#include <linux/futex.h>
#include <unistd.h>
#include <vector>
]=])
case(player_includes_a_back_end player/l.cpp [=[player/l.cpp:2: #include "backends/adplug.h"]=] [=[
#include "player/player.h"
#include "backends/adplug.h"
]=])
case(run_includes_a_host_library run/m.cpp [=[run/m.cpp:2: #include <fluidsynth.h>]=] [=[
#include "run/run_keys.h"
#include <fluidsynth.h>
]=])
case(run_includes_a_back_end run/n.cpp [=[run/n.cpp:1: #include "backends/sndfile.h"]=] [=[
#include "backends/sndfile.h"
]=])
case(back_end_includes_the_run_layer backends/o.cpp [=[backends/o.cpp:2: #include "run/provenance.h"]=] [=[
#include <SDL.h>
#include "run/provenance.h"
]=])
case(page_includes_the_driver web/core/p.cpp [=[web/core/p.cpp:2: #include "driver/console.h"]=] [=[
#include "player/player.h"
#include "driver/console.h"
]=])
case(page_includes_the_program web/core/q.cpp [=[web/core/q.cpp:1: #include "app/note_count.h"]=] [=[
#include "app/note_count.h"
]=])
case(page_stands_on_the_run_layer web/core/r.cpp PASS [=[
#include "run/run_keys.h"
#include "player/player.h"
#include <emscripten/emscripten.h>
]=])

if(failures GREATER 0)
    message(FATAL_ERROR "cases the include checker got wrong: ${failures}")
endif()
message(STATUS "the include checker passes and refuses as it should")
