# The include rules of the tree's layers, run by CTest as a CMake script:
#   cmake -DROOT=<tree> -DFOLDER=<folder> [-DFORBIDDEN=<regex>] [-DALLOWED=<regex>]
#         -P include_rules.cmake
# Every quoted include ("...") of a source or header file under ROOT/FOLDER is
# checked: it fails the rule when it matches FORBIDDEN, or when ALLOWED is
# given and it does not match ALLOWED. Angle-bracket includes are not checked.
# Each breach is one line, "<file>:<line>: includes <header>", and the script
# ends with an error if there is any.
if(NOT ROOT OR NOT FOLDER OR (NOT FORBIDDEN AND NOT ALLOWED))
    message(FATAL_ERROR "include_rules.cmake needs ROOT, FOLDER and FORBIDDEN or ALLOWED")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${ROOT}
    ${ROOT}/${FOLDER}/*.h ${ROOT}/${FOLDER}/*.hpp ${ROOT}/${FOLDER}/*.c ${ROOT}/${FOLDER}/*.cpp)
if(NOT files)
    message(FATAL_ERROR "no source files under ${ROOT}/${FOLDER}")
endif()

set(breaches 0)
foreach(name IN LISTS files)
    file(STRINGS ${ROOT}/${name} lines)
    set(number 0)
    foreach(line IN LISTS lines)
        math(EXPR number "${number} + 1")
        if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
            continue()
        endif()
        set(header ${CMAKE_MATCH_1})
        set(breach FALSE)
        if(FORBIDDEN AND header MATCHES "${FORBIDDEN}")
            set(breach TRUE)
        endif()
        if(ALLOWED AND NOT header MATCHES "${ALLOWED}")
            set(breach TRUE)
        endif()
        if(breach)
            message("${name}:${number}: includes ${header}")
            math(EXPR breaches "${breaches} + 1")
        endif()
    endforeach()
endforeach()

if(breaches GREATER 0)
    message(FATAL_ERROR "${breaches} include(s) against the rule for ${FOLDER}/")
endif()
