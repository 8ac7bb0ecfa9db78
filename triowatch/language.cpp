// SPDX-License-Identifier: MIT
#include "language.h"

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace trio {

std::string filled(const char *format, std::initializer_list<std::string> args) {
    std::string said;
    for (const char *c = format; *c != '\0'; ++c) {
        if (c[0] == '%' && c[1] == '%') {
            said += '%';
            ++c;
        } else if (c[0] == '%' && c[1] >= '1' && c[1] <= '9' && c[2] == '$' && c[3] == 's' &&
                   static_cast<std::size_t>(c[1] - '1') < args.size()) {
            said += *(args.begin() + (c[1] - '1'));
            c += 3;
        } else {
            said += *c;
        }
    }
    return said;
}

std::string in_context(const char *context, const std::string &word) {
    // gettext's own way of keeping contexts apart within one catalogue.
    const std::string key = std::string(context) + '\004' + word;
    const char *said = gettext(key.c_str());
    return said == key.c_str() || key == said ? word : said;
}

void speak_the_users_language(const std::string &locale_dir) {
    // Messages only: numbers, in TSV above all, keep their point whatever
    // the locale.
    (void)std::setlocale(LC_MESSAGES, ""); // NOLINT(concurrency-mt-unsafe): before threads
    // gettext ignores LANGUAGE under the C locale, which is what a machine
    // with no locale set has; a user who asks for a language with it alone
    // gets it, in UTF-8 as every message is written.
    const char *language = std::getenv("LANGUAGE"); // NOLINT(concurrency-mt-unsafe): before threads
    const char *messages = std::setlocale(LC_MESSAGES, nullptr); // NOLINT(concurrency-mt-unsafe)
    if (language != nullptr && *language != '\0' && messages != nullptr &&
        (std::strcmp(messages, "C") == 0 || std::strcmp(messages, "POSIX") == 0)) {
        (void)std::setlocale(LC_MESSAGES, "C.UTF-8"); // NOLINT(concurrency-mt-unsafe)
    }
    (void)bindtextdomain("triowatch", locale_dir.c_str());
    (void)bind_textdomain_codeset("triowatch", "UTF-8");
    (void)textdomain("triowatch");
}

} // namespace trio
