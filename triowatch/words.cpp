// SPDX-License-Identifier: MIT
#include "words.h"

namespace trio {

std::string worker_name(int who) { return who == 0 ? "main" : "worker " + std::to_string(who); }

std::string listed(const std::vector<std::string> &items) {
    std::string said;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The first-item test comes before the last-item one, so a lone item, being both, gets no
        // leading " and ".
        said += (i == 0 ? "" : (i + 1 == items.size() ? " and " : ", ")) + items[i];
    }
    return said;
}

std::string plural(std::size_t n, const char *one, const char *many) {
    // Only exactly 1 takes the singular, so zero reads as many.
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace trio
