# SPDX-License-Identifier: MIT
# trio_find_package(NAME DEBIAN_PACKAGE...): find_package(NAME), and where a
# fresh machine of this kind lacks it, Debian's development packages that
# provide it, downloaded from the machine's own Debian sources and unpacked
# into the build tree, as any user may, so that the README's commands work
# as they stand. An installed triowatch needs them installed
# (apt-get install ...), as CI and the package build have them.
macro(trio_find_package name)
    find_package(${name} QUIET)
    if(NOT ${name}_FOUND)
        set(trio_unpacked ${PROJECT_BINARY_DIR}/debian)
        message(STATUS "${name} is not installed: unpacking Debian's ${ARGN} into ${trio_unpacked}")
        execute_process(COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/unpack-debian ${trio_unpacked} ${ARGN}
            RESULT_VARIABLE trio_unpack_failed)
        if(trio_unpack_failed)
            message(FATAL_ERROR "${name} is missing, and Debian's ${ARGN} could not be fetched: "
                "install them (apt-get install ${ARGN})")
        endif()
        list(APPEND CMAKE_PREFIX_PATH ${trio_unpacked}/usr)
        find_package(${name} REQUIRED)
        set(TRIO_UNPACKED ON)
    endif()
endmacro()
