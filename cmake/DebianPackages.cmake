# SPDX-License-Identifier: MIT
# trio_find_package(NAME DEBIAN_PACKAGE...): find_package(NAME), and where a
# fresh machine of this kind lacks it, Debian's development packages that
# provide it, downloaded from the machine's own Debian sources and unpacked
# into the build tree, as any user may, so that the README's commands work
# as they stand. An installed triowatch needs them installed
# (apt-get install ...), as CI and the package build have them.
macro(trio_unpack name)
    set(trio_unpacked ${PROJECT_BINARY_DIR}/debian)
    message(STATUS "${name} is not installed: unpacking Debian's ${ARGN} into ${trio_unpacked}")
    execute_process(COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/unpack-debian ${trio_unpacked} ${ARGN}
        RESULT_VARIABLE trio_unpack_failed)
    if(trio_unpack_failed)
        message(FATAL_ERROR "${name} is missing, and Debian's ${ARGN} could not be fetched: "
            "install them (apt-get install ${ARGN})")
    endif()
    list(APPEND CMAKE_PREFIX_PATH ${trio_unpacked}/usr)
    set(TRIO_UNPACKED ON)
endmacro()

macro(trio_find_package name)
    find_package(${name} QUIET)
    if(NOT ${name}_FOUND)
        trio_unpack(${name} ${ARGN})
        find_package(${name} REQUIRED)
    endif()
endmacro()

# trio_find_library(NAME HEADER "LIBRARY;..." DEBIAN_PACKAGE...): a library
# without a CMake package, as the target trio::NAME.
function(trio_find_library name header libraries)
    find_path(${name}_INCLUDE_DIR ${header})
    set(found ${${name}_INCLUDE_DIR})
    foreach(library ${libraries})
        find_library(${name}_${library} ${library})
        if(NOT ${name}_${library})
            set(found "")
        endif()
    endforeach()
    if(NOT found)
        unset(${name}_INCLUDE_DIR CACHE)
        trio_unpack(${name} ${ARGN})
        find_path(${name}_INCLUDE_DIR ${header} REQUIRED)
    endif()
    add_library(trio::${name} INTERFACE IMPORTED GLOBAL)
    target_include_directories(trio::${name} INTERFACE ${${name}_INCLUDE_DIR})
    foreach(library ${libraries})
        if(NOT found)
            unset(${name}_${library} CACHE)
            find_library(${name}_${library} ${library} REQUIRED)
        endif()
        target_link_libraries(trio::${name} INTERFACE ${${name}_${library}})
    endforeach()
    set(TRIO_UNPACKED ${TRIO_UNPACKED} PARENT_SCOPE)
endfunction()
