// SPDX-License-Identifier: MIT
// libdwfl opens the program and its debug information, from the program or
// from its debug file, which is found here and not by libdwfl's own search:
// that one may ask a debuginfod server over the network for every program
// without debug information, and a learner's run must not wait on the
// network. The unit of an address is found by the units' own ranges, not
// by .debug_aranges, which clang does not write.
#include "lines.h"

#include "symbols.h"

#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace trio {

struct Lines::Session {
    std::string debug_root;
    Dwfl_Callbacks callbacks{}; // libdwfl keeps a pointer to them
    Dwfl *dwfl = nullptr;
    Dwfl_Module *module = nullptr;
    // What to add to a link-time address in the program to have the
    // debug information's: 0 but for a debug file laid out otherwise.
    Dwarf_Addr shift = 0;
    struct Range {
        Dwarf_Addr begin;
        Dwarf_Addr end;
        Dwarf_Die unit;
    };
    std::vector<Range> ranges; // of each compilation unit, empty without debug information
};

namespace {

std::string hex(const unsigned char *bytes, int length) {
    std::string text;
    for (int i = 0; i < length; ++i) {
        text += "0123456789abcdef"[bytes[i] >> 4U];
        text += "0123456789abcdef"[bytes[i] & 15U];
    }
    return text;
}

// A regular file only: a FIFO or a device at that path would block the
// open or the reads. -1 when it cannot be opened.
int open_regular(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
        close(fd);
        return -1;
    }
    return fd;
}

// The file at path, open, if it is an ELF file of the build ID id (any,
// when the program has none); -1 otherwise: another build's debug file
// would give other lines.
int open_debug_file(const std::string &path, const std::string &id) {
    const int fd = open_regular(path);
    if (fd < 0) {
        return -1;
    }
    Elf *elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    const void *bytes = nullptr;
    const ssize_t length = elf == nullptr ? -1 : dwelf_elf_gnu_build_id(elf, &bytes);
    const bool same = elf != nullptr && elf_kind(elf) == ELF_K_ELF &&
                      (id.empty() || (length > 0 && hex(static_cast<const unsigned char *>(bytes),
                                                        static_cast<int>(length)) == id));
    if (elf != nullptr) {
        elf_end(elf);
    }
    if (!same) {
        close(fd);
        return -1;
    }
    return fd;
}

int find_debug_file(Dwfl_Module *module, void **user, const char * /*name*/, Dwarf_Addr /*base*/,
                    const char *file, const char *link, GElf_Word /*crc*/, char **found) {
    const auto *session = static_cast<const Lines::Session *>(*user);
    const unsigned char *bytes = nullptr;
    GElf_Addr at = 0;
    const int length = dwfl_module_build_id(module, &bytes, &at);
    const std::string id = length > 0 ? hex(bytes, length) : "";
    for (const std::string &path :
         debug_candidates(id, link, file != nullptr ? file : "", session->debug_root)) {
        const int fd = open_debug_file(path, id);
        if (fd >= 0) {
            *found = strdup(path.c_str()); // libdwfl frees it
            return fd;
        }
    }
    return -1;
}

// The program is given by its path: nothing is to be found by build ID.
int no_elf(Dwfl_Module * /*module*/, void ** /*user*/, const char * /*name*/, Dwarf_Addr /*base*/,
           char ** /*found*/, Elf ** /*elf*/) {
    return -1;
}

std::string base_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

} // namespace

Lines::Lines(const std::string &program, const std::string &debug_root)
    : session_(std::make_unique<Session>()) {
    Session &s = *session_;
    s.debug_root = debug_root;
    s.callbacks.find_elf = no_elf;
    s.callbacks.find_debuginfo = find_debug_file;
    s.callbacks.section_address = dwfl_offline_section_address;
    (void)elf_version(EV_CURRENT);
    s.dwfl = dwfl_begin(&s.callbacks);
    const int fd = open_regular(program);
    if (s.dwfl == nullptr || fd < 0) {
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    // libdwfl owns the descriptor from here, whether or not it takes the file.
    s.module = dwfl_report_offline(s.dwfl, program.c_str(), program.c_str(), fd);
    if (dwfl_report_end(s.dwfl, nullptr, nullptr) != 0 || s.module == nullptr) {
        return;
    }
    void **user = nullptr;
    (void)dwfl_module_info(s.module, &user, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    *user = session_.get();
    // The debug file is looked for now, once, before any run.
    Dwarf_Addr bias = 0;
    Dwarf_Addr dwarf_bias = 0;
    Dwarf *dwarf = dwfl_module_getelf(s.module, &bias) == nullptr
                       ? nullptr
                       : dwfl_module_getdwarf(s.module, &dwarf_bias);
    s.shift = bias - dwarf_bias;
    Dwarf_Off at = 0;
    Dwarf_Off next = 0;
    std::size_t header = 0;
    while (dwarf != nullptr &&
           dwarf_nextcu(dwarf, at, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die unit;
        if (dwarf_offdie(dwarf, at + header, &unit) != nullptr) {
            Dwarf_Addr base = 0;
            Dwarf_Addr begin = 0;
            Dwarf_Addr end = 0;
            for (ptrdiff_t range = 0;
                 (range = dwarf_ranges(&unit, range, &base, &begin, &end)) > 0;) {
                s.ranges.push_back({begin, end, unit});
            }
        }
        at = next;
    }
}

Lines::~Lines() {
    if (session_->dwfl != nullptr) {
        dwfl_end(session_->dwfl);
    }
}

std::string Lines::place(std::uint64_t pc) {
    if (pc == 0 || session_->ranges.empty()) {
        return "";
    }
    const std::lock_guard<std::mutex> hold(mutex_);
    const auto known = known_.find(pc);
    if (known != known_.end()) {
        return known->second;
    }
    std::string said;
    const Dwarf_Addr address = pc + session_->shift;
    const auto range = std::find_if(
        session_->ranges.begin(), session_->ranges.end(),
        [address](const Session::Range &r) { return address >= r.begin && address < r.end; });
    Dwarf_Line *line =
        range == session_->ranges.end() ? nullptr : dwarf_getsrc_die(&range->unit, address);
    int number = 0;
    const char *file = line == nullptr || dwarf_lineno(line, &number) != 0
                           ? nullptr
                           : dwarf_linesrc(line, nullptr, nullptr);
    // Line 0 is code the compiler made that no line of the source holds.
    if (file != nullptr && number > 0) {
        said = base_name(file) + ":" + std::to_string(number);
    }
    known_.emplace(pc, said);
    return said;
}

namespace {
std::unique_ptr<Lines> loaded; // set once, before any run
} // namespace

void load_lines(const std::string &program, const std::string &debug_root) {
    loaded = std::make_unique<Lines>(program, debug_root);
}

std::string source_place(std::uint64_t pc) { return loaded == nullptr ? "" : loaded->place(pc); }

} // namespace trio
