# SPDX-License-Identifier: MIT
# A copy of one of the programs, made from its source so that it never
# drifts: written as NAME.cpp in the current build directory. The arguments
# after the program are pairs of a text and its replacement, each read on
# its own, since the texts hold semicolons.
function(trio_write_copy name program)
    set(original ${PROJECT_SOURCE_DIR}/${program}/main.cpp)
    file(READ ${original} source)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${original})
    math(EXPR last "${ARGC} - 1")
    foreach(i RANGE 2 ${last} 2)
        math(EXPR j "${i} + 1")
        string(FIND "${source}" "${ARGV${i}}" at)
        if(at EQUAL -1)
            message(FATAL_ERROR "${name}: ${program}/main.cpp no longer has '${ARGV${i}}'")
        endif()
        string(REPLACE "${ARGV${i}}" "${ARGV${j}}" source "${source}")
    endforeach()
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp "${source}")
endfunction()

