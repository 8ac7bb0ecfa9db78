// SPDX-License-Identifier: MIT
#include "words.h"

#include "language.h"

#include <algorithm>

namespace trio {

std::string worker_name(int who) {
    return who == 0 ? _("main") : filled(_("worker %1$s"), {std::to_string(who)});
}

std::string listed(const std::vector<std::string> &items) {
    std::string said;
    for (std::size_t i = 0; i < items.size(); ++i) {
        said += (i == 0 ? "" : (i + 1 == items.size() ? _(" and ") : ", ")) + items[i];
    }
    return said;
}

std::string plural(std::size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + ngettext(one, many, n);
}

std::size_t letters(const std::string &text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; // not a continuation byte
    }));
}

} // namespace trio
