// SPDX-License-Identifier: MIT
// The C library's calls that hand the kernel a buffer, made whole when the
// buffer lies on a protected page: the kernel cannot write or read there,
// and would fail the call with EFAULT. The pieces on those pages go
// through a bounce of the tracer's, copied to or from the buffer by an
// ordinary copy, whose faults say each field it stores or reads, as a
// memcpy's do; the pieces off them stay the program's. One system call, as
// the program made it: a vector of pieces. stdio's calls, which reach the
// kernel from inside the C library, bounce the whole buffer. Part of the
// tracer.
// The fortified headers' inline read and fread would stand in for the
// definitions here.
#undef _FORTIFY_SOURCE
#include "buffers.h"

#include "pages.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace trio::buffers {
namespace {

// A buffer is cut in two pieces at most for each run of protected pages it
// crosses, and pages.cpp keeps fewer than 80 runs: one buffer always fits.
constexpr int kPieces = 160;
constexpr std::size_t kOnStack = 8192;

// Whether the kernel would refuse a byte of the buffer. Its address only:
// the bytes of a buffer to fill are not yet the program's.
template <typename T> bool touches(T *buffer, std::size_t n) {
    return pages::touches(reinterpret_cast<std::uintptr_t>(buffer), n);
}

// Memory for n bytes: a caller's own for few, else mapped, since these
// calls may come from a signal handler, where malloc may not.
class Bounce {
  public:
    Bounce(std::size_t n, unsigned char *small) : size_(n), bytes_(small) {
        if (n > kOnStack) {
            void *got =
                mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            bytes_ = got == MAP_FAILED ? nullptr : static_cast<unsigned char *>(got);
            mapped_ = bytes_ != nullptr;
        }
    }
    Bounce(const Bounce &) = delete;
    Bounce &operator=(const Bounce &) = delete;
    ~Bounce() {
        if (mapped_) {
            (void)munmap(bytes_, size_);
        }
    }
    unsigned char *bytes() const { return bytes_; }

  private:
    std::size_t size_;
    unsigned char *bytes_;
    bool mapped_ = false;
};

// The program's vector cut at the protected pages' bounds, their pieces
// pointed at the bounce.
struct Cut {
    iovec pieces[kPieces];
    void *original[kPieces] = {}; // where a bounced piece belongs; else null
    int count = 0;
    std::size_t bounced = 0;
    bool fits = true;
};

Cut cut(const iovec *vector, int count) {
    Cut c;
    for (int i = 0; i < count && c.fits; ++i) {
        auto at = reinterpret_cast<std::uintptr_t>(vector[i].iov_base);
        for (std::size_t left = vector[i].iov_len; left > 0 && c.fits;) {
            bool on_pages = false;
            const std::size_t n = std::min(left, pages::same_side(at, on_pages));
            if (c.count == kPieces) {
                c.fits = false;
                break;
            }
            // NOLINTNEXTLINE(performance-no-int-to-ptr): the program's own buffer
            void *base = reinterpret_cast<void *>(at);
            c.original[c.count] = on_pages ? base : nullptr;
            c.pieces[c.count++] = {base, n};
            c.bounced += on_pages ? n : 0;
            at += n;
            left -= n;
        }
    }
    return c;
}

void point_at(Cut &c, unsigned char *bounce) {
    for (int i = 0; i < c.count; ++i) {
        if (c.original[i] != nullptr) {
            c.pieces[i].iov_base = bounce;
            bounce += c.pieces[i].iov_len;
        }
    }
}

// The first done bytes of the bounced pieces, copied one way or the other.
void copy(const Cut &c, std::size_t done, bool to_buffer) {
    for (int i = 0; i < c.count && done > 0; ++i) {
        const std::size_t n = std::min(done, c.pieces[i].iov_len);
        if (c.original[i] != nullptr) {
            if (to_buffer) {
                std::memcpy(c.original[i], c.pieces[i].iov_base, n);
            } else {
                std::memcpy(c.pieces[i].iov_base, c.original[i], n);
            }
        }
        done -= n;
    }
}

// call(pieces, count) made on the vector; fills says which way the bytes go.
template <typename Call>
ssize_t through(const iovec *vector, int count, bool fills, const Call &call) {
    Cut c = cut(vector, count);
    unsigned char small[kOnStack];
    const Bounce bounce(c.bounced, small);
    if (!c.fits || bounce.bytes() == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    point_at(c, bounce.bytes());
    if (!fills) {
        copy(c, SIZE_MAX, false);
    }
    const ssize_t done = call(c.pieces, c.count);
    if (fills && done > 0) {
        copy(c, static_cast<std::size_t>(done), true);
    }
    return done;
}

bool any_touches(const iovec *vector, int count) {
    return std::any_of(vector, vector + std::max(count, 0),
                       [](const iovec &v) { return touches(v.iov_base, v.iov_len); });
}

decltype(&::readv) real_readv = nullptr;
decltype(&::writev) real_writev = nullptr;
decltype(&::preadv) real_preadv = nullptr;
decltype(&::pwritev) real_pwritev = nullptr;
decltype(&::recvmsg) real_recvmsg = nullptr;
decltype(&::sendmsg) real_sendmsg = nullptr;
decltype(&::read) real_read = nullptr;
decltype(&::write) real_write = nullptr;
decltype(&::pread) real_pread = nullptr;
decltype(&::pwrite) real_pwrite = nullptr;
decltype(&::recv) real_recv = nullptr;
decltype(&::recvfrom) real_recvfrom = nullptr;
decltype(&::send) real_send = nullptr;
decltype(&::sendto) real_sendto = nullptr;
decltype(&::fread) real_fread = nullptr;

// The C library's own, found without a word on failure: saying it would
// take the write wrapped here.
template <typename T> T real(T &slot, const char *name) {
    if (slot == nullptr) {
        slot = reinterpret_cast<T>(dlsym(RTLD_NEXT, name));
        if (slot == nullptr) {
            std::abort(); // no C library under the tracer
        }
    }
    return slot;
}

// Found at load: the tracer writes its own lines from signal handlers,
// where dlsym may not be called.
[[gnu::constructor]] void resolve_all() {
    (void)real(real_readv, "readv");
    (void)real(real_writev, "writev");
    (void)real(real_preadv, "preadv");
    (void)real(real_pwritev, "pwritev");
    (void)real(real_recvmsg, "recvmsg");
    (void)real(real_sendmsg, "sendmsg");
    (void)real(real_read, "read");
    (void)real(real_write, "write");
    (void)real(real_pread, "pread");
    (void)real(real_pwrite, "pwrite");
    (void)real(real_recv, "recv");
    (void)real(real_recvfrom, "recvfrom");
    (void)real(real_send, "send");
    (void)real(real_sendto, "sendto");
    (void)real(real_fread, "fread");
}

ssize_t message(int fd, const iovec *vector, int count, int flags, sockaddr *name,
                socklen_t *name_length, bool fills) {
    return through(vector, count, fills, [&](iovec *pieces, int n) {
        msghdr m{};
        m.msg_name = name;
        m.msg_namelen = name_length != nullptr ? *name_length : 0;
        m.msg_iov = pieces;
        m.msg_iovlen = static_cast<std::size_t>(n);
        const ssize_t done = fills ? real(real_recvmsg, "recvmsg")(fd, &m, flags)
                                   : real(real_sendmsg, "sendmsg")(fd, &m, flags);
        if (done >= 0 && name_length != nullptr) {
            *name_length = m.msg_namelen;
        }
        return done;
    });
}

} // namespace

std::size_t fwrite(FileCall write_file, const void *data, std::size_t size, std::size_t count,
                   FILE *stream) {
    const std::size_t n = size * count;
    if (!touches(data, n)) {
        return write_file(data, size, count, stream);
    }
    unsigned char small[kOnStack];
    const Bounce bounce(n, small);
    if (bounce.bytes() == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    std::memcpy(bounce.bytes(), data, n);
    return write_file(bounce.bytes(), size, count, stream);
}

} // namespace trio::buffers

namespace b = trio::buffers;

// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name,bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {

ssize_t read(int fd, void *buffer, std::size_t n) {
    if (!b::touches(buffer, n)) {
        return b::real(b::real_read, "read")(fd, buffer, n);
    }
    const iovec whole{buffer, n};
    return b::through(&whole, 1, true, [fd](iovec *pieces, int count) {
        return b::real(b::real_readv, "readv")(fd, pieces, count);
    });
}

ssize_t __read_chk(int fd, void *buffer, std::size_t n, std::size_t /*room*/) {
    return read(fd, buffer, n);
}

ssize_t write(int fd, const void *buffer, std::size_t n) {
    if (!b::touches(buffer, n)) {
        return b::real(b::real_write, "write")(fd, buffer, n);
    }
    const iovec whole{const_cast<void *>(buffer), n};
    return b::through(&whole, 1, false, [fd](iovec *pieces, int count) {
        return b::real(b::real_writev, "writev")(fd, pieces, count);
    });
}

ssize_t pread(int fd, void *buffer, std::size_t n, off_t offset) {
    if (!b::touches(buffer, n)) {
        return b::real(b::real_pread, "pread")(fd, buffer, n, offset);
    }
    const iovec whole{buffer, n};
    return b::through(&whole, 1, true, [fd, offset](iovec *pieces, int count) {
        return b::real(b::real_preadv, "preadv")(fd, pieces, count, offset);
    });
}

ssize_t pread64(int fd, void *buffer, std::size_t n, off_t offset) {
    return pread(fd, buffer, n, offset);
}

ssize_t __pread_chk(int fd, void *buffer, std::size_t n, off_t offset, std::size_t /*room*/) {
    return pread(fd, buffer, n, offset);
}

ssize_t pwrite(int fd, const void *buffer, std::size_t n, off_t offset) {
    if (!b::touches(buffer, n)) {
        return b::real(b::real_pwrite, "pwrite")(fd, buffer, n, offset);
    }
    const iovec whole{const_cast<void *>(buffer), n};
    return b::through(&whole, 1, false, [fd, offset](iovec *pieces, int count) {
        return b::real(b::real_pwritev, "pwritev")(fd, pieces, count, offset);
    });
}

ssize_t pwrite64(int fd, const void *buffer, std::size_t n, off_t offset) {
    return pwrite(fd, buffer, n, offset);
}

ssize_t readv(int fd, const iovec *vector, int count) {
    if (!b::any_touches(vector, count)) {
        return b::real(b::real_readv, "readv")(fd, vector, count);
    }
    return b::through(vector, count, true, [fd](iovec *pieces, int n) {
        return b::real(b::real_readv, "readv")(fd, pieces, n);
    });
}

ssize_t writev(int fd, const iovec *vector, int count) {
    if (!b::any_touches(vector, count)) {
        return b::real(b::real_writev, "writev")(fd, vector, count);
    }
    return b::through(vector, count, false, [fd](iovec *pieces, int n) {
        return b::real(b::real_writev, "writev")(fd, pieces, n);
    });
}

ssize_t recv(int fd, void *buffer, std::size_t n, int flags) {
    if (!b::touches(buffer, n)) {
        return b::real(b::real_recv, "recv")(fd, buffer, n, flags);
    }
    const iovec whole{buffer, n};
    return b::message(fd, &whole, 1, flags, nullptr, nullptr, true);
}

ssize_t __recv_chk(int fd, void *buffer, std::size_t n, std::size_t /*room*/, int flags) {
    return recv(fd, buffer, n, flags);
}

ssize_t recvfrom(int fd, void *buffer, std::size_t n, int flags, sockaddr *from,
                 socklen_t *from_length) {
    if (!b::touches(buffer, n)) {
        return b::real(b::real_recvfrom, "recvfrom")(fd, buffer, n, flags, from, from_length);
    }
    const iovec whole{buffer, n};
    return b::message(fd, &whole, 1, flags, from, from_length, true);
}

ssize_t __recvfrom_chk(int fd, void *buffer, std::size_t n, std::size_t /*room*/, int flags,
                       sockaddr *from, socklen_t *from_length) {
    return recvfrom(fd, buffer, n, flags, from, from_length);
}

ssize_t send(int fd, const void *buffer, std::size_t n, int flags) {
    if (!b::touches(buffer, n)) {
        return b::real(b::real_send, "send")(fd, buffer, n, flags);
    }
    const iovec whole{const_cast<void *>(buffer), n};
    return b::message(fd, &whole, 1, flags, nullptr, nullptr, false);
}

ssize_t sendto(int fd, const void *buffer, std::size_t n, int flags, const sockaddr *to,
               socklen_t to_length) {
    if (!b::touches(buffer, n)) {
        return b::real(b::real_sendto, "sendto")(fd, buffer, n, flags, to, to_length);
    }
    const iovec whole{const_cast<void *>(buffer), n};
    return b::message(fd, &whole, 1, flags, const_cast<sockaddr *>(to), &to_length, false);
}

// stdio reaches the kernel from inside the C library, on the buffer it was
// given when the request is large: the whole request bounces.
std::size_t fread(void *buffer, std::size_t size, std::size_t count, FILE *stream) {
    auto *real_fread = b::real(b::real_fread, "fread");
    const std::size_t n = size * count;
    if (!b::touches(buffer, n)) {
        return real_fread(buffer, size, count, stream);
    }
    unsigned char small[b::kOnStack];
    const b::Bounce bounce(n, small);
    if (bounce.bytes() == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    const std::size_t items = real_fread(bounce.bytes(), size, count, stream);
    std::memcpy(buffer, bounce.bytes(), items * size);
    return items;
}

std::size_t __fread_chk(void *buffer, std::size_t /*room*/, std::size_t size, std::size_t count,
                        FILE *stream) {
    return fread(buffer, size, count, stream);
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name,bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
