// SPDX-License-Identifier: MIT
// --doctor: what works on this machine, said on stdout.
#include "modes.h"

#include "language.h"
#include "machine.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace triowatch::mode {

int doctor() {
    std::string said;
    int status = 0;
    try {
        // An exception leaves said unprinted, so a report is never shown in part.
        status = trio::doctor(find_tools(), self_path(), said);
    } catch (const std::exception &e) {
        (void)std::fprintf(stderr, "triowatch: %s\n", e.what());
        return 1;
    }
    say(said);
    // main returns this status without going through finish(), so the output is flushed and
    // checked here. An error already kept in write_error is reported before errno.
    if (std::fflush(stdout) != 0 || write_error != 0) {
        (void)std::fprintf(stderr, _("triowatch: cannot write standard output: %s\n"),
                           std::strerror(write_error != 0 ? write_error : errno)); // NOLINT
        return 1;
    }
    return status;
}

} // namespace triowatch::mode
