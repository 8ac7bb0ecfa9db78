// SPDX-License-Identifier: MIT
#include "words.h"

#include "language.h"

#include <algorithm>

namespace trio {

namespace {

// main's name or a worker's, in one form.
std::string in_form(const char *context, const char *main, const char *worker, int who) {
    // Zero stands for main, whose name takes no number; any other who is put into the worker's
    // pattern as text.
    return who == 0 ? in_context(context, main)
                    : filled(in_context(context, worker).c_str(), {std::to_string(who)});
}

} // namespace

std::string worker_name(int who, Named where) {
    switch (where) {
    case Named::in_sentence:
        // The context must read the same in all three places, or the lookup misses the
        // translation.
        return in_form("a thread in a sentence", NC_("a thread in a sentence", "main"),
                       NC_("a thread in a sentence", "worker %1$s"), who);
    case Named::after_of:
        return in_form("a thread after of", NC_("a thread after of", "main"),
                       NC_("a thread after of", "worker %1$s"), who);
    case Named::alone:
        break;
    }
    return who == 0 ? _("main") : filled(_("worker %1$s"), {std::to_string(who)});
}

std::string listed(const std::vector<std::string> &items) {
    std::string said;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Testing for the first item before the last keeps a lone item free of " and ". Three
        // items get "", ", " and " and " in turn; none give an empty string.
        said += (i == 0 ? "" : (i + 1 == items.size() ? _(" and ") : ", ")) + items[i];
    }
    return said;
}

std::string plural(std::size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + ngettext(one, many, n);
}

std::size_t letters(const std::string &text) {
    // "é" is C3 A9: C3 masks to C0 and counts, A9 masks to 80 and does not, so one letter.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; // not a continuation byte
    }));
}

} // namespace trio
