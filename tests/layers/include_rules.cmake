# Checks the #include lines of a source tree against a table of rules.
#
#   cmake -DROOT=<tree> -DRULES=<table> -P include_rules.cmake
#
# Each line of the table is `folder rule entry...` (# starts a comment):
#   folder  a path under ROOT ending in /; its rule holds for every C and C++
#           file below it (.h .hpp .c .cc .cpp)
#   only    every include must match one of the entries
#   never   no include may match any of the entries
#   entry   the start of an include as written, with its opening delimiter:
#           "driver/ matches #include "driver/...", <sys/ matches
#           #include <sys/...>; <std> matches the C++ standard library's
#           headers (a bare name such as <cstdint>, no dot, no slash)
#
# Paths are written from the tree's root, so a relative include
# ("../outputs/x.h", "voices.h") matches no folder's entry.
#
# Prints one line per include that breaks a rule (file:line: the include,
# the rule) and fails if there is any; prints the count of files checked
# otherwise.
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ROOT OR NOT DEFINED RULES)
    message(FATAL_ERROR "usage: cmake -DROOT=<tree> -DRULES=<table> -P include_rules.cmake")
endif()
if(NOT EXISTS "${RULES}")
    message(FATAL_ERROR "no table of rules at ${RULES}")
endif()

# Whether `include` (as written, delimiters included) matches `entry`.
function(include_matches include entry result)
    if(entry STREQUAL "<std>")
        if(include MATCHES "^<[a-z_]+>$")
            set(${result} TRUE PARENT_SCOPE)
            return()
        endif()
    else()
        string(LENGTH "${entry}" length)
        string(SUBSTRING "${include}" 0 ${length} start)
        if(start STREQUAL entry)
            set(${result} TRUE PARENT_SCOPE)
            return()
        endif()
    endif()
    set(${result} FALSE PARENT_SCOPE)
endfunction()

set(broken 0)
set(checked 0)
file(STRINGS "${RULES}" table)
foreach(row IN LISTS table)
    string(REGEX REPLACE "#.*" "" row "${row}")
    string(STRIP "${row}" row)
    if(row STREQUAL "")
        continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" fields "${row}")
    list(LENGTH fields field_count)
    if(field_count LESS 3)
        message(FATAL_ERROR "${RULES}: `${row}`: a rule is a folder, only or never, and entries")
    endif()
    list(POP_FRONT fields folder rule)
    if(NOT folder MATCHES "/$" OR NOT rule MATCHES "^(only|never)$")
        message(FATAL_ERROR "${RULES}: `${row}`: a rule is a folder (ending in /), only or never, and entries")
    endif()
    if(NOT IS_DIRECTORY "${ROOT}/${folder}")
        message(FATAL_ERROR "${RULES}: no folder ${folder} in ${ROOT}")
    endif()
    string(JOIN " " entries_text ${fields})

    file(GLOB_RECURSE files RELATIVE "${ROOT}"
        "${ROOT}/${folder}*.h" "${ROOT}/${folder}*.hpp" "${ROOT}/${folder}*.c"
        "${ROOT}/${folder}*.cc" "${ROOT}/${folder}*.cpp")
    list(SORT files)
    foreach(file IN LISTS files)
        math(EXPR checked "${checked} + 1")
        # One list element per line: the characters a CMake list reads
        # specially are taken out first (none of them is in an include).
        file(READ "${ROOT}/${file}" text)
        string(REGEX REPLACE "[][;\\]" "_" text "${text}")
        string(REPLACE "\n" ";" lines "${text}")
        set(number 0)
        foreach(line IN LISTS lines)
            math(EXPR number "${number} + 1")
            if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*([<\"][^>\"]*[>\"])")
                continue()
            endif()
            set(include "${CMAKE_MATCH_1}")
            set(matched FALSE)
            foreach(entry IN LISTS fields)
                include_matches("${include}" "${entry}" hit)
                if(hit)
                    set(matched TRUE)
                    break()
                endif()
            endforeach()
            if((rule STREQUAL "only" AND NOT matched) OR (rule STREQUAL "never" AND matched))
                if(rule STREQUAL "only")
                    set(says "${folder} may include only ${entries_text}")
                else()
                    set(says "${folder} may not include ${entries_text}")
                endif()
                message(NOTICE "${file}:${number}: #include ${include}: ${says}")
                math(EXPR broken "${broken} + 1")
            endif()
        endforeach()
    endforeach()
endforeach()

if(broken GREATER 0)
    message(FATAL_ERROR "includes that break the rules of ${RULES}: ${broken}")
endif()
message(STATUS "${checked} files follow the rules of ${RULES}")
