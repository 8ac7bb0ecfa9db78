// SPDX-License-Identifier: MIT
// The sandbox of a graded copy, made by bubblewrap.
#include "sandbox.h"

#include "runner.h"

#include <fcntl.h>
#include <gelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace trio {

void apply_limits(const Limits &limits) noexcept {
    const std::pair<int, rlim_t> each[] = {{RLIMIT_AS, limits.memory},
                                           {RLIMIT_CPU, limits.seconds},
                                           {RLIMIT_FSIZE, limits.file_size},
                                           {RLIMIT_NPROC, limits.processes},
                                           {RLIMIT_NOFILE, limits.files}};
    for (const auto &[resource, value] : each) {
        if (value != RLIM_INFINITY) {
            // The kernel kills at the hard limit of processor time, and
            // signals SIGXCPU only below it: a second more tells which.
            const rlimit limit{value, resource == RLIMIT_CPU ? value + 1 : value};
            (void)setrlimit(resource, &limit);
        }
    }
}

std::string find_bwrap() {
    const char *path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe): before threads
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? "" : dirs.substr(colon + 1);
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/bwrap";
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

namespace {

// The system's own folders, as this machine has them: a link where /bin is
// one to /usr/bin, a read-only bind where it is a folder.
void system_folders(std::vector<std::string> &args) {
    for (const char *dir : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        struct stat info {};
        if (lstat(dir, &info) != 0) {
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(dir, target, sizeof target - 1);
            if (n > 0) {
                args.insert(args.end(),
                            {"--symlink", std::string(target, static_cast<std::size_t>(n)), dir});
            }
        } else if (S_ISDIR(info.st_mode)) {
            args.insert(args.end(), {"--ro-bind", dir, dir});
        }
    }
    // Of /etc, only what finds the compiler and the libraries: not the
    // accounts, the keys or the network's settings.
    for (const char *file :
         {"/etc/alternatives", "/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d"}) {
        args.insert(args.end(), {"--ro-bind-try", file, file});
    }
}

// The folders a library's loader looks in first (its RUNPATH or RPATH, a
// build tree's), with $ORIGIN as the library's own folder.
std::vector<std::string> runpaths(const std::string &library) {
    std::vector<std::string> found;
    const int fd = open(library.c_str(), O_RDONLY | O_CLOEXEC);
    Elf *elf = fd < 0 || elf_version(EV_CURRENT) == EV_NONE
                   ? nullptr
                   : elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    const std::string origin = library.substr(0, library.find_last_of('/'));
    for (Elf_Scn *section = elf == nullptr ? nullptr : elf_nextscn(elf, nullptr);
         section != nullptr; section = elf_nextscn(elf, section)) {
        GElf_Shdr header{};
        if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_DYNAMIC ||
            header.sh_entsize == 0) {
            continue;
        }
        Elf_Data *data = elf_getdata(section, nullptr);
        for (std::size_t i = 0; data != nullptr && i < header.sh_size / header.sh_entsize; ++i) {
            GElf_Dyn entry{};
            if (gelf_getdyn(data, static_cast<int>(i), &entry) == nullptr ||
                (entry.d_tag != DT_RUNPATH && entry.d_tag != DT_RPATH)) {
                continue;
            }
            const char *text = elf_strptr(elf, header.sh_link, entry.d_un.d_val);
            std::string_view paths = text != nullptr ? text : "";
            while (!paths.empty()) {
                const std::size_t colon = paths.find(':');
                std::string path(paths.substr(0, colon));
                paths = colon == std::string_view::npos ? "" : paths.substr(colon + 1);
                for (const char *name : {"$ORIGIN", "${ORIGIN}"}) {
                    if (path.starts_with(name)) {
                        path.replace(0, std::string_view(name).size(), origin);
                    }
                }
                if (path.starts_with("/")) {
                    found.push_back(path);
                }
            }
        }
    }
    if (elf != nullptr) {
        (void)elf_end(elf);
    }
    if (fd >= 0) {
        (void)close(fd);
    }
    return found;
}

} // namespace

bool sanitized(const std::string &program) {
    const int fd = open(program.c_str(), O_RDONLY | O_CLOEXEC);
    Elf *elf = fd < 0 || elf_version(EV_CURRENT) == EV_NONE
                   ? nullptr
                   : elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    bool found = false;
    for (Elf_Scn *section = elf == nullptr ? nullptr : elf_nextscn(elf, nullptr);
         section != nullptr && !found; section = elf_nextscn(elf, section)) {
        GElf_Shdr header{};
        if (gelf_getshdr(section, &header) == nullptr ||
            (header.sh_type != SHT_SYMTAB && header.sh_type != SHT_DYNSYM) ||
            header.sh_entsize == 0) {
            continue;
        }
        Elf_Data *data = elf_getdata(section, nullptr);
        for (std::size_t i = 0; data != nullptr && !found && i < header.sh_size / header.sh_entsize;
             ++i) {
            GElf_Sym symbol{};
            const char *name = gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr
                                   ? nullptr
                                   : elf_strptr(elf, header.sh_link, symbol.st_name);
            const std::string_view text = name != nullptr ? name : "";
            found = text == "__asan_init" || text == "__tsan_init" || text == "__msan_init" ||
                    text == "__hwasan_init";
        }
    }
    if (elf != nullptr) {
        (void)elf_end(elf);
    }
    if (fd >= 0) {
        (void)close(fd);
    }
    return found;
}

std::vector<std::string> boxed(const std::string &bwrap, const Box &box,
                               const std::vector<std::string> &settings) {
    std::vector<std::string> args{bwrap,
                                  "--unshare-user",
                                  "--unshare-pid",
                                  "--unshare-net",
                                  "--unshare-ipc",
                                  "--unshare-uts",
                                  "--unshare-cgroup-try",
                                  "--die-with-parent",
                                  "--new-session",
                                  "--cap-drop",
                                  "ALL"};
    system_folders(args);
    args.insert(args.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
    std::vector<std::string> seen = box.read_only;
    for (const std::string &library : box.libraries) {
        seen.push_back(library.substr(0, library.find_last_of('/')));
        const std::vector<std::string> more = runpaths(library);
        seen.insert(seen.end(), more.begin(), more.end());
    }
    for (const std::string &path : seen) {
        args.insert(args.end(), {"--ro-bind-try", path, path});
    }
    for (const std::string &path : box.writable) {
        args.insert(args.end(), {"--bind", path, path});
    }
    const std::string work = box.writable.empty() ? "/tmp" : box.writable.front();
    args.insert(args.end(),
                {"--chdir", work, "--clearenv", "--setenv", "PATH", "/usr/bin:/bin", "--setenv",
                 "HOME", work, "--setenv", "TMPDIR", "/tmp", "--setenv", "LC_ALL", "C.UTF-8"});
    // A sanitizer's settings, which a copy built with one needs to run as it
    // would outside: the rest of the teacher's environment stays out.
    for (const char *name :
         {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "MSAN_OPTIONS"}) {
        if (const char *value = std::getenv(name)) { // NOLINT(concurrency-mt-unsafe): never set
            args.insert(args.end(), {"--setenv", name, value});
        }
    }
    for (const std::string &setting : settings) {
        const std::size_t equals = setting.find('=');
        args.insert(args.end(),
                    {"--setenv", setting.substr(0, equals), setting.substr(equals + 1)});
    }
    args.emplace_back("--");
    return args;
}

std::string box_refused(const std::string &bwrap) {
    if (bwrap.empty()) {
        return "bwrap";
    }
    Launch launch;
    launch.args = boxed(bwrap, {}, {});
    launch.program = launch.args.front();
    launch.args.erase(launch.args.begin());
    launch.args.emplace_back("/bin/true");
    launch.merge_err = true;
    const Outcome o = run(launch);
    if (o.exited && o.status == 0) {
        return "";
    }
    std::string said = o.out.substr(0, o.out.find('\n'));
    return said.empty() ? describe(o) : said;
}

} // namespace trio
