// SPDX-License-Identifier: MIT
// What every preloaded library here needs to wrap a function: the next
// definition of it, found once, and the two printf entry points forwarded
// to a function of one va_list.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace trio::interpose {

// The definition after this library's, or the end of the process: a
// wrapper without it cannot do its call. Hidden: RTLD_NEXT counts from the
// library whose code calls dlsym, and another library's copy of this
// function, exported under the same name, would count from there.
template <typename T> [[gnu::visibility("hidden")]] T next(const char *library, const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (symbol == nullptr) {
        // Not through stdio, whose functions this library may be wrapping.
        char said[256];
        const int length = std::snprintf(said, sizeof said, "%s: no next %s\n", library, name);
        (void)!write(STDERR_FILENO, said,
                     static_cast<std::size_t>(std::clamp(length, 0, int{sizeof said} - 1)));
        std::abort();
    }
    return reinterpret_cast<T>(symbol);
}

template <typename T>
[[gnu::visibility("hidden")]] T resolve(T &slot, const char *library, const char *name) {
    if (slot == nullptr) {
        slot = next<T>(library, name);
    }
    return slot;
}

// The arguments of a syscall() call, all six, as the kernel takes them:
// those the caller left out are whatever the registers held.
struct SyscallArguments {
    long at[6];
};
[[gnu::visibility("hidden")]] inline SyscallArguments syscall_arguments(va_list list) {
    SyscallArguments a{};
    std::generate(std::begin(a.at), std::end(a.at), [&list] { return va_arg(list, long); });
    return a;
}

} // namespace trio::interpose

// Defines printf and __printf_chk, the name the fortified headers give it,
// both calling forward(format, args); inside extern "C".
// NOLINTBEGIN(cppcoreguidelines-macro-usage,bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#define TRIO_PRINTF_CALLS(forward)                                                                 \
    int printf(const char *format, ...) {                                                          \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        const int result = forward(format, args);                                                  \
        va_end(args);                                                                              \
        return result;                                                                             \
    }                                                                                              \
    int __printf_chk(int flag, const char *format, ...) {                                          \
        (void)flag;                                                                                \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        const int result = forward(format, args);                                                  \
        va_end(args);                                                                              \
        return result;                                                                             \
    }
// NOLINTEND(cppcoreguidelines-macro-usage,bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
