// SPDX-License-Identifier: MIT
// The C library's calls that hand the kernel a file's name, made with the
// name's second view where it lies on a protected page (a block the
// program allocated, a global beside the record): the kernel cannot read
// there, and would fail the call with EFAULT. The name is the same bytes,
// read through the view; no access of the program's is hidden. Part of the
// tracer.
// The fortified headers' inline open would stand in for the definitions
// here.
#undef _FORTIFY_SOURCE
#include "watch.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace {

const char *readable(const char *path) {
    return path == nullptr ? path : static_cast<const char *>(trio::watch::view_of(path));
}

template <typename F> F next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name)); // NOLINT: a function's address
}

// The mode, where the flags say one follows.
mode_t mode_of(int flags, va_list &rest) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(rest, mode_t) : 0;
}

} // namespace

extern "C" {

// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name,cert-dcl50-cpp)
int open(const char *path, int flags, ...) {
    static const auto real = next<int (*)(const char *, int, ...)>("open");
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = mode_of(flags, rest);
    va_end(rest);
    return real(readable(path), flags, mode);
}

int open64(const char *path, int flags, ...) {
    static const auto real = next<int (*)(const char *, int, ...)>("open64");
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = mode_of(flags, rest);
    va_end(rest);
    return real(readable(path), flags, mode);
}

int openat(int at, const char *path, int flags, ...) {
    static const auto real = next<int (*)(int, const char *, int, ...)>("openat");
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = mode_of(flags, rest);
    va_end(rest);
    return real(at, readable(path), flags, mode);
}

int creat(const char *path, mode_t mode) {
    static const auto real = next<int (*)(const char *, mode_t)>("creat");
    return real(readable(path), mode);
}

FILE *fopen(const char *path, const char *how) {
    static const auto real = next<FILE *(*)(const char *, const char *)>("fopen");
    return real(readable(path), how);
}

FILE *fopen64(const char *path, const char *how) {
    static const auto real = next<FILE *(*)(const char *, const char *)>("fopen64");
    return real(readable(path), how);
}

int mkdir(const char *path, mode_t mode) {
    static const auto real = next<int (*)(const char *, mode_t)>("mkdir");
    return real(readable(path), mode);
}

int access(const char *path, int how) {
    static const auto real = next<int (*)(const char *, int)>("access");
    return real(readable(path), how);
}

int unlink(const char *path) {
    static const auto real = next<int (*)(const char *)>("unlink");
    return real(readable(path));
}

int remove(const char *path) {
    static const auto real = next<int (*)(const char *)>("remove");
    return real(readable(path));
}

int rename(const char *from, const char *to) {
    static const auto real = next<int (*)(const char *, const char *)>("rename");
    return real(readable(from), readable(to));
}

int stat(const char *path, struct stat *into) {
    static const auto real = next<int (*)(const char *, struct stat *)>("stat");
    return real(readable(path), into);
}

DIR *opendir(const char *path) {
    static const auto real = next<DIR *(*)(const char *)>("opendir");
    return real(readable(path));
}

// NOLINTEND(readability-inconsistent-declaration-parameter-name,cert-dcl50-cpp)

} // extern "C"
