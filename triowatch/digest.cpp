// SPDX-License-Identifier: MIT
#include "digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>

namespace trio {

std::string sha256_of(const std::string &path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    const int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> hash(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
    // Carries success through the steps: once false, the later hash calls are skipped and hex
    // stays empty.
    bool whole = file >= 0 && hash && EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) == 1;
    char buffer[65536];
    for (ssize_t n; whole && (n = read(file, buffer, sizeof buffer)) != 0;) {
        // A failed read gives -1, stopped here before the cast could make it a huge size.
        whole = n > 0 && EVP_DigestUpdate(hash.get(), buffer, static_cast<std::size_t>(n)) == 1;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    whole = whole && EVP_DigestFinal_ex(hash.get(), digest, &length) == 1;
    if (file >= 0) {
        (void)close(file);
    }
    std::string hex;
    for (unsigned int i = 0; whole && i < length; ++i) {
        // High four bits first: byte 0xa7 gives "a7", and 0x05 keeps its zero as "05".
        hex += "0123456789abcdef"[digest[i] >> 4U];
        hex += "0123456789abcdef"[digest[i] & 15U];
    }
    return hex;
}

} // namespace trio
