// SPDX-License-Identifier: MIT
#include "symbols.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace trio {
namespace {

constexpr std::uint64_t kMaxTable = 256U << 20U; // a sane bound on any one section

class File {
  public:
    explicit File(const std::string &path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    bool read(std::uint64_t offset, void *into, std::uint64_t size) const {
        return fd_ >= 0 && size <= kMaxTable &&
               pread(fd_, into, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
    }
    template <typename T>
    bool read_all(std::uint64_t offset, std::uint64_t size, std::vector<T> &out) const {
        out.resize(size / sizeof(T));
        return read(offset, out.data(), out.size() * sizeof(T));
    }

  private:
    int fd_;
};

struct Elf {
    Elf64_Ehdr header{};
    std::vector<Elf64_Shdr> sections;
};

bool read_elf(const File &file, Elf &elf) {
    if (!file.read(0, &elf.header, sizeof elf.header) ||
        std::memcmp(elf.header.e_ident, ELFMAG, SELFMAG) != 0 ||
        elf.header.e_ident[EI_CLASS] != ELFCLASS64 ||
        elf.header.e_shentsize != sizeof(Elf64_Shdr)) {
        return false;
    }
    return file.read_all(elf.header.e_shoff, elf.header.e_shnum * sizeof(Elf64_Shdr), elf.sections);
}

// A static record of a C++ program is named as its internal linkage mangles
// it: "_ZL8maStruct".
bool names(const char *symbol, const std::string &name) {
    return name == symbol || "_ZL" + std::to_string(name.size()) + name == symbol;
}

enum class Lookup { Found, Absent, NoTable };

Lookup look_up(const File &file, const Elf &elf, const std::string &name, Record &record) {
    Lookup result = Lookup::NoTable;
    for (const Elf64_Shdr &table : elf.sections) {
        if (table.sh_type != SHT_SYMTAB || table.sh_link >= elf.sections.size()) {
            continue;
        }
        std::vector<Elf64_Sym> symbols;
        std::vector<char> strings;
        const Elf64_Shdr &text = elf.sections[table.sh_link];
        if (!file.read_all(table.sh_offset, table.sh_size, symbols) ||
            !file.read_all(text.sh_offset, text.sh_size, strings) || strings.empty()) {
            continue;
        }
        strings.back() = '\0';
        result = Lookup::Absent;
        for (const Elf64_Sym &s : symbols) {
            if (ELF64_ST_TYPE(s.st_info) == STT_OBJECT && s.st_shndx != SHN_UNDEF &&
                s.st_name < strings.size() && names(&strings[s.st_name], name)) {
                record = {s.st_value, s.st_size};
                return Lookup::Found;
            }
        }
    }
    return result;
}

// The build ID, in hex, from the note that the linker wrote.
std::string build_id(const File &file, const Elf &elf) {
    for (const Elf64_Shdr &section : elf.sections) {
        std::vector<unsigned char> note;
        if (section.sh_type != SHT_NOTE ||
            !file.read_all(section.sh_offset, section.sh_size, note)) {
            continue;
        }
        for (std::size_t at = 0; at + sizeof(Elf64_Nhdr) <= note.size();) {
            Elf64_Nhdr header{};
            std::memcpy(&header, &note[at], sizeof header);
            const std::size_t name_at = at + sizeof header;
            const std::size_t desc_at = name_at + ((header.n_namesz + 3U) & ~3U);
            if (desc_at + header.n_descsz > note.size()) {
                break;
            }
            if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 &&
                std::memcmp(&note[name_at], "GNU", 4) == 0) {
                std::string hex;
                for (std::size_t i = 0; i < header.n_descsz; ++i) {
                    hex += "0123456789abcdef"[note[desc_at + i] >> 4U];
                    hex += "0123456789abcdef"[note[desc_at + i] & 15U];
                }
                return hex;
            }
            at = desc_at + ((header.n_descsz + 3U) & ~3U);
        }
    }
    return "";
}

Found sized(const std::string &program, const std::string &name, const Record &record) {
    if (record.size == 0 || record.size % 4 != 0 || record.size > 16) {
        return {false, record,
                name + " in " + program + " is " + std::to_string(record.size) +
                    " bytes, not a record of one to four 4-byte fields"};
    }
    return {true, record, ""};
}

} // namespace

Found find_record(const std::string &program, const std::string &name,
                  const std::string &debug_root) {
    const File file(program);
    Elf elf;
    if (!read_elf(file, elf)) {
        return {false, {}, program + " is not a 64-bit ELF program"};
    }
    Record record;
    const Lookup here = look_up(file, elf, name, record);
    if (here == Lookup::Found) {
        return sized(program, name, record);
    }
    if (here == Lookup::Absent) {
        return {false, {}, program + " has no record named " + name};
    }
    const std::string id = build_id(file, elf);
    if (id.size() < 4) {
        return {false, {}, program + " has no symbols and no build ID to find them by"};
    }
    const std::string debug =
        debug_root + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
    const File detached(debug);
    Elf debug_elf;
    if (!read_elf(detached, debug_elf)) {
        return {false,
                {},
                program + " has no symbols, and its debug symbols, " + debug +
                    ", are not installed"};
    }
    if (look_up(detached, debug_elf, name, record) != Lookup::Found) {
        return {false,
                {},
                program + " has no record named " + name + " (its debug symbols, " + debug +
                    ", say so)"};
    }
    return sized(program, name, record);
}

std::string record_value(const Record &record) {
    char text[48];
    (void)std::snprintf(text, sizeof text, "%llx:%llu",
                        static_cast<unsigned long long>(record.address),
                        static_cast<unsigned long long>(record.size));
    return text;
}

} // namespace trio
