# must(command...): runs the command in ${SCRATCH}/run and stops the script
# with the command, its status and its output when it fails; its standard
# output and error are left in `out` and `err`. For the tests that build and
# run against an installed tree.
function(must)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err
        WORKING_DIRECTORY ${SCRATCH}/run)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${ARGN}\nfailed (${status}):\n${out}${err}")
    endif()
    set(out "${out}" PARENT_SCOPE)
    set(err "${err}" PARENT_SCOPE)
endfunction()
