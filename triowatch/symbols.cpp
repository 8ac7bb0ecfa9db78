// SPDX-License-Identifier: MIT
// elfutils reads the files: libelf the sections and symbols, each size
// checked against the file before use, and dwelf the build ID and the
// .gnu_debuglink. The debug file is looked for where debuggers look: by
// build ID under the debug root, then by its link name beside the program,
// in its .debug directory, and under the debug root.
#include "symbols.h"

#include "events.h"
#include "language.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace trio {
namespace {

// An ELF file, opened only if it is a regular file: a FIFO, a device or a
// directory at that path would block the open, or the reads, or mean
// nothing. Mapped, not read: a size that lies costs nothing.
class ElfFile {
  public:
    explicit ElfFile(const std::string &path) {
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat info {};
        if (fd_ < 0 || fstat(fd_, &info) != 0) {
            problem_ = N_("%1$s cannot be read: %2$s");
            error_ = error_text(errno);
        } else if (!S_ISREG(info.st_mode)) {
            problem_ = N_("%1$s is not a regular file");
        } else if (elf_version(EV_CURRENT) == EV_NONE ||
                   (elf_ = elf_begin(fd_, ELF_C_READ_MMAP, nullptr)) == nullptr ||
                   elf_kind(elf_) != ELF_K_ELF || gelf_getclass(elf_) != ELFCLASS64) {
            problem_ = N_("%1$s is not a 64-bit ELF program");
        }
    }
    ~ElfFile() {
        if (elf_ != nullptr) {
            elf_end(elf_);
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    ElfFile(const ElfFile &) = delete;
    ElfFile &operator=(const ElfFile &) = delete;

    Elf *elf() const { return *problem_ == '\0' ? elf_ : nullptr; }
    // Why the file cannot be read, of the file named path.
    std::string problem(const std::string &path) const {
        return filled(gettext(problem_), {path, error_});
    }

    // The build ID, in hex; "" when there is none.
    std::string build_id() const {
        const void *id = nullptr;
        const ssize_t length = elf() == nullptr ? -1 : dwelf_elf_gnu_build_id(elf_, &id);
        std::string hex;
        for (ssize_t i = 0; i < length; ++i) {
            const unsigned byte = static_cast<const unsigned char *>(id)[i];
            hex += "0123456789abcdef"[byte >> 4U];
            hex += "0123456789abcdef"[byte & 15U];
        }
        return hex;
    }

  private:
    static std::string error_text(int error) {
        return std::strerror(error); // NOLINT(concurrency-mt-unsafe): before any thread
    }
    int fd_ = -1;
    Elf *elf_ = nullptr;
    const char *problem_ = ""; // a message, for problem() to fill in
    std::string error_;
};

// A static record of a C++ program is named as its internal linkage mangles
// it: "_ZL8maStruct".
bool names(const char *symbol, const std::string &name) {
    return name == symbol || "_ZL" + std::to_string(name.size()) + name == symbol;
}

struct Lookup {
    enum Kind { Found, Absent, NoTable, Damaged, ThreadLocal } kind = NoTable;
    Record record{};
    std::string why; // what is damaged
    std::vector<Global> globals{};
    bool fields = true; // its type, where known, is of 4-byte fields
    bool debug_info = false;
};

std::string demangled(const char *symbol) {
    int status = 0;
    char *plain = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    std::string name = status == 0 && plain != nullptr ? plain : symbol;
    std::free(plain); // NOLINT(cppcoreguidelines-no-malloc): the demangler's own
    // Named as the source names it, in the file it is private to.
    const std::string anonymous = "(anonymous namespace)::";
    for (std::size_t at; (at = name.find(anonymous)) != std::string::npos;) {
        name.erase(at, anonymous.size());
    }
    return name;
}

// A 4-byte integer, enumeration or float, after its typedefs and qualifiers.
bool four_bytes(Dwarf_Die *type) {
    Dwarf_Die plain;
    if (dwarf_peel_type(type, &plain) != 0) {
        return false;
    }
    const int tag = dwarf_tag(&plain);
    return (tag == DW_TAG_base_type || tag == DW_TAG_enumeration_type) &&
           dwarf_bytesize(&plain) == 4;
}

bool type_of(Dwarf_Die *die, Dwarf_Die *type) {
    Dwarf_Attribute attribute;
    return dwarf_attr_integrate(die, DW_AT_type, &attribute) != nullptr &&
           dwarf_formref_die(&attribute, type) != nullptr;
}

// 4-byte fields and nothing else: such a value, an array of them, or a
// struct or class of those (an atomic int is one) with no padding and no
// bit-fields. A type holds no value of its own type, so the depth is bounded.
bool of_four_byte_fields(Dwarf_Die *type) { // NOLINT(misc-no-recursion)
    Dwarf_Die plain;
    if (dwarf_peel_type(type, &plain) != 0) {
        return false;
    }
    Dwarf_Die inner;
    const int tag = dwarf_tag(&plain);
    if (tag == DW_TAG_array_type) {
        return type_of(&plain, &inner) && of_four_byte_fields(&inner);
    }
    if (tag != DW_TAG_structure_type && tag != DW_TAG_class_type) {
        return four_bytes(&plain);
    }
    Dwarf_Word sum = 0;
    Dwarf_Die part;
    for (int more = dwarf_child(&plain, &part); more == 0; more = dwarf_siblingof(&part, &part)) {
        const int kind = dwarf_tag(&part);
        if ((kind != DW_TAG_member && kind != DW_TAG_inheritance) ||
            dwarf_hasattr(&part, DW_AT_declaration) != 0) {
            continue; // a function, a type, a static member
        }
        Dwarf_Word size = 0;
        if (dwarf_hasattr(&part, DW_AT_bit_size) != 0 || !type_of(&part, &inner) ||
            dwarf_aggregate_size(&inner, &size) != 0 || !of_four_byte_fields(&inner)) {
            return false;
        }
        sum += size;
    }
    Dwarf_Word whole = 0;
    return sum > 0 && dwarf_aggregate_size(&plain, &whole) == 0 && whole == sum;
}

// Whether the debug information, where there is some, says the global
// named is made of 4-byte fields; true without it, the size alone known.
bool fields_by_dwarf(Elf *elf, const std::string &name) {
    Dwarf *dwarf = dwarf_begin_elf(elf, DWARF_C_READ, nullptr);
    if (dwarf == nullptr) {
        return true;
    }
    std::optional<bool> fits;
    Dwarf_Off at = 0;
    Dwarf_Off next = 0;
    std::size_t header = 0;
    while (!fits && dwarf_nextcu(dwarf, at, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die unit;
        Dwarf_Die die;
        if (dwarf_offdie(dwarf, at + header, &unit) != nullptr && dwarf_child(&unit, &die) == 0) {
            do {
                const char *called = dwarf_diename(&die);
                Dwarf_Die type;
                if (dwarf_tag(&die) == DW_TAG_variable && called != nullptr && name == called &&
                    type_of(&die, &type)) {
                    fits = of_four_byte_fields(&type);
                }
            } while (!fits && dwarf_siblingof(&die, &die) == 0);
        }
        at = next;
    }
    dwarf_end(dwarf);
    return fits.value_or(true);
}

// Types nest only so deep in a learner's program; deeper is named by offset.
constexpr int kDeepest = 8;

std::uint64_t aggregate_size(Dwarf_Die *type) {
    Dwarf_Word size = 0;
    return dwarf_aggregate_size(type, &size) == 0 ? size : 0;
}

// A struct whose parts are a library's own is named whole: an atomic, a
// mutex of C++'s, a template's instance.
bool named_whole(Dwarf_Die *type) {
    const char *called = dwarf_diename(type);
    if (called != nullptr && (std::strchr(called, '<') != nullptr || called[0] == '_')) {
        return true;
    }
    Dwarf_Die part;
    for (int more = dwarf_child(type, &part); more == 0; more = dwarf_siblingof(&part, &part)) {
        if (dwarf_tag(&part) == DW_TAG_inheritance) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<const Shape> shape_of(Dwarf_Die *type, int depth);

// An array's dimensions from the first, each an array of the rest.
std::shared_ptr<const Shape> array_of(Dwarf_Die *array, int depth) { // NOLINT(misc-no-recursion)
    Dwarf_Die element;
    if (!type_of(array, &element)) {
        return nullptr;
    }
    std::vector<std::uint64_t> counts;
    Dwarf_Die part;
    for (int more = dwarf_child(array, &part); more == 0; more = dwarf_siblingof(&part, &part)) {
        Dwarf_Word upper = 0;
        Dwarf_Attribute attribute;
        if (dwarf_tag(&part) != DW_TAG_subrange_type) {
            continue;
        }
        if (dwarf_formudata(dwarf_attr(&part, DW_AT_count, &attribute), &upper) == 0) {
            counts.push_back(upper);
        } else if (dwarf_formudata(dwarf_attr(&part, DW_AT_upper_bound, &attribute), &upper) == 0) {
            counts.push_back(upper + 1);
        } else {
            counts.push_back(0); // a flexible array: its bytes are the symbol's
        }
    }
    std::shared_ptr<const Shape> inner = shape_of(&element, depth + 1);
    if (inner == nullptr || inner->size == 0) {
        return nullptr;
    }
    for (auto count = counts.rbegin(); count != counts.rend(); ++count) {
        auto outer = std::make_shared<Shape>();
        outer->kind = Shape::Array;
        outer->size = *count * inner->size;
        outer->element = inner;
        inner = outer;
    }
    return inner;
}

std::shared_ptr<const Shape> struct_of(Dwarf_Die *type, int depth) { // NOLINT(misc-no-recursion)
    auto shape = std::make_shared<Shape>();
    shape->kind = Shape::Struct;
    shape->size = aggregate_size(type);
    Dwarf_Die part;
    for (int more = dwarf_child(type, &part); more == 0; more = dwarf_siblingof(&part, &part)) {
        Dwarf_Attribute attribute;
        Dwarf_Word offset = 0;
        Dwarf_Die inner;
        if (dwarf_tag(&part) != DW_TAG_member || dwarf_hasattr(&part, DW_AT_declaration) != 0 ||
            dwarf_hasattr(&part, DW_AT_bit_size) != 0 || !type_of(&part, &inner) ||
            dwarf_formudata(dwarf_attr(&part, DW_AT_data_member_location, &attribute), &offset) !=
                0) {
            continue; // a function, a static member, a bit-field: none holds its own bytes
        }
        std::shared_ptr<const Shape> member = shape_of(&inner, depth + 1);
        if (member != nullptr) {
            const char *called = dwarf_diename(&part);
            shape->members.push_back({called != nullptr ? called : "", offset, member});
        }
    }
    return shape;
}

// C's _Atomic, on the way through typedefs and qualifiers.
bool atomic_qualified(const Dwarf_Die *type) {
    Dwarf_Die at = *type;
    for (int depth = 0; depth < kDeepest; ++depth) {
        const int tag = dwarf_tag(&at);
        if (tag == DW_TAG_atomic_type) {
            return true;
        }
        if ((tag != DW_TAG_typedef && tag != DW_TAG_const_type && tag != DW_TAG_volatile_type &&
             tag != DW_TAG_restrict_type) ||
            !type_of(&at, &at)) {
            return false;
        }
    }
    return false;
}

// C++'s: std::atomic<T> and its bases, std::atomic_flag; and the library's
// semaphores, latches and barriers, whose counts its inline code reads and
// stores by atomic builtins, which compile to plain instructions.
bool atomic_class(Dwarf_Die *type) {
    const char *called = dwarf_diename(type);
    const std::string name = called != nullptr ? called : "";
    return name.starts_with("atomic<") || name.starts_with("__atomic_base<") ||
           name.starts_with("__atomic_float<") || name == "atomic_flag" ||
           name.starts_with("counting_semaphore<") || name == "__atomic_semaphore" ||
           name == "__platform_semaphore" || name == "latch" || name.starts_with("barrier<");
}

std::shared_ptr<const Shape> shape_of(Dwarf_Die *type, int depth) { // NOLINT(misc-no-recursion)
    Dwarf_Die plain;
    if (depth > kDeepest || dwarf_peel_type(type, &plain) != 0) {
        return nullptr;
    }
    const int tag = dwarf_tag(&plain);
    if (tag == DW_TAG_array_type) {
        return array_of(&plain, depth);
    }
    const bool structure = tag == DW_TAG_structure_type || tag == DW_TAG_class_type;
    const bool atomic = atomic_qualified(type) || (structure && atomic_class(&plain));
    if (structure && !atomic && !named_whole(&plain)) {
        return struct_of(&plain, depth);
    }
    auto whole = std::make_shared<Shape>();
    whole->size = aggregate_size(&plain);
    whole->atomic = atomic;
    return whole;
}

// The address a variable's definition gives, when it is one fixed place.
bool fixed_address(Dwarf_Die *die, std::uint64_t &address) {
    Dwarf_Attribute attribute;
    Dwarf_Op *expression = nullptr;
    std::size_t length = 0;
    if (dwarf_attr(die, DW_AT_location, &attribute) == nullptr ||
        dwarf_getlocation(&attribute, &expression, &length) != 0 || length != 1 ||
        expression[0].atom != DW_OP_addr) {
        return false;
    }
    address = expression[0].number;
    return true;
}

// Each global's shape, from the variables the debug information defines,
// at namespace scope or static in a function.
// NOLINTNEXTLINE(misc-no-recursion): no deeper than kDeepest
void shape_globals(Dwarf_Die *scope, std::vector<Global> &globals, int depth) {
    Dwarf_Die die;
    for (int more = dwarf_child(scope, &die); more == 0; more = dwarf_siblingof(&die, &die)) {
        const int tag = dwarf_tag(&die);
        if ((tag == DW_TAG_namespace || tag == DW_TAG_subprogram || tag == DW_TAG_lexical_block) &&
            depth < kDeepest) {
            shape_globals(&die, globals, depth + 1);
            continue;
        }
        std::uint64_t address = 0;
        Dwarf_Die type;
        if (tag != DW_TAG_variable || !fixed_address(&die, address) || !type_of(&die, &type)) {
            continue;
        }
        const auto global = std::find_if(globals.begin(), globals.end(), [&](const Global &g) {
            return g.address == address && g.shape == nullptr;
        });
        if (global != globals.end()) {
            global->shape = shape_of(&type, 0);
        }
    }
}

// False when the file has no debug information.
bool shape_globals(Elf *elf, std::vector<Global> &globals) {
    Dwarf *dwarf = dwarf_begin_elf(elf, DWARF_C_READ, nullptr);
    if (dwarf == nullptr) {
        return false;
    }
    Dwarf_Off at = 0;
    Dwarf_Off next = 0;
    std::size_t header = 0;
    while (dwarf_nextcu(dwarf, at, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die unit;
        if (dwarf_offdie(dwarf, at + header, &unit) != nullptr) {
            shape_globals(&unit, globals, 0);
        }
        at = next;
    }
    dwarf_end(dwarf);
    return true;
}

// The symbol, if a table of symbols has it.
Lookup look_up(Elf *elf, const std::string &name) {
    Lookup result;
    std::size_t strings = 0;
    for (Elf_Scn *section = elf_nextscn(elf, nullptr); section != nullptr;
         section = elf_nextscn(elf, section)) {
        GElf_Shdr header{};
        if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_SYMTAB) {
            continue;
        }
        Elf_Data *data = elf_getdata(section, nullptr);
        const std::size_t entry = gelf_fsize(elf, ELF_T_SYM, 1, EV_CURRENT);
        if (data == nullptr || entry == 0) {
            return {Lookup::Damaged, {}, elf_errmsg(-1)};
        }
        result.kind = Lookup::Absent;
        strings = header.sh_link;
        for (std::size_t i = 0; i < data->d_size / entry; ++i) {
            GElf_Sym symbol{};
            const char *text = gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr
                                   ? nullptr
                                   : elf_strptr(elf, strings, symbol.st_name);
            if (text == nullptr || symbol.st_shndx == SHN_UNDEF) {
                continue;
            }
            if (GELF_ST_TYPE(symbol.st_info) == STT_OBJECT) {
                result.globals.push_back({symbol.st_value,
                                          std::max<std::uint64_t>(symbol.st_size, 1),
                                          demangled(text), nullptr});
            }
            if (!names(text, name)) {
                continue;
            }
            const unsigned type = GELF_ST_TYPE(symbol.st_info);
            if (type == STT_TLS) {
                return {Lookup::ThreadLocal, {}, ""};
            }
            if (type == STT_OBJECT) {
                result.kind = Lookup::Found;
                result.record = {symbol.st_value, symbol.st_size};
                result.fields = fields_by_dwarf(elf, name);
            }
        }
    }
    // The program's variables are named by their types whether or not it
    // has a record.
    if (result.kind != Lookup::NoTable) {
        result.debug_info = shape_globals(elf, result.globals);
    }
    return result;
}

Found sized(const std::string &program, const std::string &name, const Record &record,
            bool fields) {
    if (!fields) {
        return {false, record,
                filled(_("%1$s in %2$s is not a record of 4-byte fields: its type holds a field "
                         "of another size, or padding"),
                       {name, program})};
    }
    if (record.size == 0 || record.size % 4 != 0 || record.size > events::kMaxRecordBytes) {
        return {false, record,
                filled(_("%1$s in %2$s is %3$s bytes, not a record of one to sixteen 4-byte "
                         "fields"),
                       {name, program, std::to_string(record.size)})};
    }
    return {true, record, ""};
}

// What one lookup says, as a Found; debug is the debug file it was made in,
// "" for the program itself.
Found said(const Lookup &l, const std::string &program, const std::string &name,
           const std::string &debug) {
    switch (l.kind) {
    case Lookup::Found: {
        Found found = sized(program, name, l.record, l.fields);
        found.globals = l.globals;
        found.debug_info = l.debug_info;
        return found;
    }
    case Lookup::ThreadLocal:
        return {false,
                {},
                filled(_("%1$s in %2$s is thread-local: each thread has one of its own, and "
                         "triowatch watches a record that the threads share"),
                       {name, program})};
    case Lookup::Damaged:
        return {
            false,
            {},
            debug.empty()
                ? filled(_("%1$s has a damaged table of symbols (%2$s)"), {program, l.why})
                : filled(_("%1$s's debug symbols, %2$s, have a damaged table of symbols (%3$s)"),
                         {program, debug, l.why})};
    default: {
        Found found{false,
                    {},
                    debug.empty() ? filled(_("%1$s has no record named %2$s"), {program, name})
                                  : filled(_("%1$s has no record named %2$s (its debug symbols, "
                                             "%3$s, say so)"),
                                           {program, name, debug})};
        found.globals = l.globals;
        found.debug_info = l.debug_info;
        return found;
    }
    }
}

// Where a debugger looks for the detached debug file of the program at
// path: by build ID, then by the name its .gnu_debuglink gives.
std::vector<std::string> debug_files(const ElfFile &file, const std::string &path,
                                     const std::string &debug_root) {
    GElf_Word crc = 0;
    return debug_candidates(file.build_id(), dwelf_elf_gnu_debuglink(file.elf(), &crc), path,
                            debug_root);
}

} // namespace

std::vector<std::string> debug_candidates(const std::string &id, const char *link,
                                          const std::string &path, const std::string &debug_root) {
    std::vector<std::string> candidates;
    if (id.size() >= 4) {
        candidates.push_back(debug_root + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) +
                             ".debug");
    }
    if (link != nullptr && std::strchr(link, '/') == nullptr && *link != '\0') {
        const std::size_t slash = path.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
        candidates.push_back(dir + "/" + link);
        candidates.push_back(dir + "/.debug/" + link);
        candidates.push_back(debug_root + (dir[0] == '/' ? "" : "/") + dir + "/" + link);
    }
    return candidates;
}

Found find_record(const std::string &program, const std::string &name,
                  const std::string &debug_root) {
    const ElfFile file(program);
    if (file.elf() == nullptr) {
        return {false, {}, file.problem(program)};
    }
    const Lookup here = look_up(file.elf(), name);
    if (here.kind != Lookup::NoTable) {
        return said(here, program, name, "");
    }
    const std::vector<std::string> candidates = debug_files(file, program, debug_root);
    if (candidates.empty()) {
        return {
            false, {}, filled(_("%1$s has no symbols and no build ID to find them by"), {program})};
    }
    const std::string id = file.build_id();
    for (const std::string &candidate : candidates) {
        const ElfFile debug(candidate);
        // The debug file of another build would give another address.
        if (debug.elf() == nullptr || (!id.empty() && debug.build_id() != id)) {
            continue;
        }
        const Lookup there = look_up(debug.elf(), name);
        if (there.kind != Lookup::NoTable) {
            return said(there, program, name, candidate);
        }
    }
    return {false,
            {},
            filled(_("%1$s has no symbols, and its debug symbols, %2$s, are not installed"),
                   {program, candidates.front()})};
}

namespace {
std::vector<Global> known_globals; // set once, before any run

// The C runtime's own, which its code touches at start and exit, and the
// linker's, all named as only the implementation may name them ("__dso_handle",
// "_DYNAMIC", "_IO_stdin_used"); the C++ library's, which its headers put in
// the program (the waiters of atomic waits); and what the loader copied in
// ("stdout@GLIBC_2.2.5"); and a coverage build's runtime, linked into the
// program, whose buffers it fills as the program exits.
bool runtimes(const std::string &name) {
    const bool reserved =
        name.size() > 1 && name[0] == '_' && (name[1] == '_' || (name[1] >= 'A' && name[1] <= 'Z'));
    const bool coverage = name == "fn_buffer" || name.starts_with("list_size_length.") ||
                          name.starts_with("list_sizes.") || name.starts_with("gcov_");
    return reserved || coverage || name.starts_with("completed.") || name.starts_with("std::") ||
           name.starts_with("__gnu_cxx::") || name.find('@') != std::string::npos;
}

// The program's own globals, but the record: its variables, if it names them.
std::vector<const Global *> own_globals(const Found &found) {
    std::vector<const Global *> own;
    for (const Global &g : found.globals) {
        if ((!found.found || g.address != found.record.address) && !runtimes(g.name)) {
            own.push_back(&g);
        }
    }
    return own;
}

bool too_large(const Global &g) { return g.size > events::kLargestVariable; }

// "1 MiB", "64 KiB", "70000 bytes".
std::string size_text(std::uint64_t size) {
    constexpr std::uint64_t kKiB = 1024;
    if (size % (kKiB * kKiB) == 0) {
        return filled(_("%1$s MiB"), {std::to_string(size / (kKiB * kKiB))});
    }
    if (size % kKiB == 0) {
        return filled(_("%1$s KiB"), {std::to_string(size / kKiB)});
    }
    return filled(_("%1$s bytes"), {std::to_string(size)});
}

} // namespace

void name_globals(std::vector<Global> globals) { known_globals = std::move(globals); }

namespace {

const Global *global_at(std::uint64_t address) {
    const auto at = std::find_if(known_globals.begin(), known_globals.end(), [&](const Global &g) {
        return address >= g.address && address < g.address + g.size;
    });
    return at == known_globals.end() ? nullptr : &*at;
}

// The byte offset into g named down its type: an element by its index, a
// member by its name, until an object of size bytes (any, for 0) or a
// whole value; what is left of the offset after a "+". Into whole, the size
// of the whole value found at the offset, 0 when none begins there.
std::string typed_name(const Global &g, std::uint64_t offset, std::uint64_t size,
                       std::uint64_t *whole = nullptr) {
    std::string name = g.name;
    for (const Shape *shape = g.shape.get(); shape != nullptr;) {
        if (whole != nullptr) {
            *whole = shape->kind == Shape::Whole && offset == 0 ? shape->size : 0;
        }
        if (size != 0 && offset == 0 && shape->size <= size) {
            break;
        }
        const Shape *inner = nullptr;
        if (shape->kind == Shape::Array && shape->element->size > 0) {
            // Appended, not added: GCC 12 at -O3 warns wrongly of "[" + a string.
            name += '[';
            name += std::to_string(offset / shape->element->size);
            name += ']';
            offset %= shape->element->size;
            inner = shape->element.get();
        } else if (shape->kind == Shape::Struct) {
            for (const Shape::Member &m : shape->members) {
                if (offset >= m.offset &&
                    offset < m.offset + std::max<std::uint64_t>(m.shape->size, 1)) {
                    if (!m.name.empty()) {
                        name += '.';
                        name += m.name;
                    }
                    offset -= m.offset;
                    inner = m.shape.get();
                    break;
                }
            }
        }
        shape = inner;
    }
    if (offset != 0) {
        name += '+';
        name += std::to_string(offset);
    }
    return name;
}

} // namespace

std::string global_name(std::uint64_t address) {
    const Global *at = global_at(address);
    if (at == nullptr) {
        char text[32];
        (void)std::snprintf(text, sizeof text, "the global at %#llx",
                            static_cast<unsigned long long>(address));
        return text;
    }
    return typed_name(*at, address - at->address, 0);
}

std::uint64_t whole_size(std::uint64_t address) {
    const Global *at = global_at(address);
    std::uint64_t whole = 0;
    if (at != nullptr && at->shape != nullptr) {
        (void)typed_name(*at, address - at->address, 0, &whole);
    }
    return whole;
}

std::string object_global(std::uint64_t address, std::uint64_t size) {
    const Global *at = global_at(address);
    if (at == nullptr || size == 0) {
        return "";
    }
    const std::uint64_t offset = address - at->address;
    if (at->shape != nullptr) {
        return typed_name(*at, offset, size);
    }
    std::string name = at->name;
    if (offset == 0 && at->size <= size) {
        return name;
    }
    // An array of such objects, each by its index; else where it lies.
    if (at->size % size == 0 && offset % size == 0) {
        name += '[';
        name += std::to_string(offset / size);
        return name + ']';
    }
    name += '+';
    name += std::to_string(offset);
    return name;
}

namespace {

// "<hex>:<size>,", as the tracer reads a place.
std::string place_text(std::uint64_t address, std::uint64_t size) {
    char text[48];
    (void)std::snprintf(text, sizeof text, "%llx:%llu,", static_cast<unsigned long long>(address),
                        static_cast<unsigned long long>(size));
    return text;
}

using Places = std::vector<std::pair<std::uint64_t, std::uint64_t>>; // address, size

// NOLINTBEGIN(misc-no-recursion): as deep as the shape
bool holds_atomic(const Shape &shape) {
    return shape.atomic || (shape.element != nullptr && holds_atomic(*shape.element)) ||
           std::ranges::any_of(shape.members,
                               [](const Shape::Member &m) { return holds_atomic(*m.shape); });
}
// NOLINTEND(misc-no-recursion)

// The atomic parts of a shape at address, those side by side as one, until
// the tracer has no room for more.
// NOLINTNEXTLINE(misc-no-recursion): as deep as the shape
void atomic_places(const Shape &shape, std::uint64_t address, Places &places) {
    if (places.size() > static_cast<std::size_t>(events::kMaxAtomics) || !holds_atomic(shape)) {
        return;
    }
    if (shape.atomic) {
        if (!places.empty() && places.back().first + places.back().second == address) {
            places.back().second += shape.size;
        } else {
            places.emplace_back(address, shape.size);
        }
    } else if (shape.kind == Shape::Array && shape.element->size > 0) {
        for (std::uint64_t at = 0; at + shape.element->size <= shape.size;
             at += shape.element->size) {
            atomic_places(*shape.element, address + at, places);
        }
    } else {
        for (const Shape::Member &m : shape.members) {
            atomic_places(*m.shape, address + m.offset, places);
        }
    }
}

} // namespace

std::string variables_value(const Found &found) {
    std::string value;
    int listed = 0;
    for (const Global *g : own_globals(found)) {
        if (!too_large(*g) && listed++ < events::kMaxVariables) {
            value += place_text(g->address, g->size);
        }
    }
    // The record's too, if its fields are atomics.
    Places atomics;
    for (const Global &g : found.globals) {
        if (g.shape != nullptr && !runtimes(g.name)) {
            atomic_places(*g.shape, g.address, atomics);
        }
    }
    if (!atomics.empty()) {
        value += ';';
    }
    for (std::size_t i = 0; i < atomics.size() && i < events::kMaxAtomics; ++i) {
        value += place_text(atomics[i].first, atomics[i].second);
    }
    return value;
}

bool without_types(const Found &found) {
    // A runtime's object linked in may bring debug information of its own.
    const std::vector<const Global *> own = own_globals(found);
    return !found.debug_info ||
           (!own.empty() &&
            std::none_of(own.begin(), own.end(), [](const Global *g) { return g->shape; }));
}

std::vector<std::string> unwatched_globals(const Found &found) {
    std::vector<std::string> said;
    int listed = 0;
    const Global *first_past = nullptr;
    for (const Global *g : own_globals(found)) {
        if (too_large(*g)) {
            said.push_back(filled(_("%1$s (%2$s) is too large to watch: its stores and reads are "
                                    "not in the timeline"),
                                  {g->name, size_text(g->size)}));
        } else if (listed++ == events::kMaxVariables) {
            first_past = g;
        }
    }
    if (first_past != nullptr) {
        const int after = listed - events::kMaxVariables - 1;
        const std::string most = std::to_string(events::kMaxVariables);
        said.push_back(
            after == 0
                ? filled(_("%1$s is past the %2$s globals that triowatch watches: its stores and "
                           "reads are not in the timeline"),
                         {first_past->name, most})
                : filled(ngettext("%1$s and the global after it are past the %2$s that triowatch "
                                  "watches: their stores and reads are not in the timeline",
                                  "%1$s and the %3$s globals after it are past the %2$s that "
                                  "triowatch watches: their stores and reads are not in the "
                                  "timeline",
                                  static_cast<unsigned long>(after)),
                         {first_past->name, most, std::to_string(after)}));
    }
    return said;
}

std::string record_value(const Record &record) {
    char text[48];
    (void)std::snprintf(text, sizeof text, "%llx:%llu",
                        static_cast<unsigned long long>(record.address),
                        static_cast<unsigned long long>(record.size));
    return text;
}

std::string build_id_of(const std::string &program) { return ElfFile(program).build_id(); }

} // namespace trio
