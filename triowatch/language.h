// SPDX-License-Identifier: MIT
// The language triowatch speaks: its messages are gettext's, looked up in the
// catalogue of the user's language, and filled in by number so that a
// translation may put the pieces in its own order.
#pragma once

#include <libintl.h>

#include <initializer_list>
#include <string>

// A message marked for the catalogue and translated where it stands, or only
// marked, for a table translated when it is used.
#define _(text) gettext(text)
#define N_(text) text
// A word marked with the context it is said in, for a table: "read" in a
// timeline is not "read" elsewhere.
#define NC_(context, text) text

namespace trio {

// format with each "%N$s" replaced by the Nth of args and "%%" by "%".
std::string filled(const char *format, std::initializer_list<std::string> args);

// word, marked with NC_ in context, translated there.
std::string in_context(const char *context, const std::string &word);

// Chooses the catalogue by the locale, or by LANGUAGE alone where the locale
// is C, and finds it under locale_dir. Until it is called, messages stay in
// English.
void speak_the_users_language(const std::string &locale_dir);

} // namespace trio
