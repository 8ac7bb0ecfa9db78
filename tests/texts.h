// SPDX-License-Identifier: MIT
// The programs' texts, byte for byte, as the tests expect them.
#pragma once

#include <string>

namespace trio {

inline const std::string kAnnouncement = "Attente de la fin du thread...\n";
inline const std::string kMutexFailed = "Erreur peu probable dans l'initialisation du mutex.: ";
inline const std::string kCreateFailed = "Thread creation failed: ";
inline const std::string kJoinFailed = "Thread join a foir... echou\xC3\xA9: ";
inline const std::string kWriteFailed = "Erreur d'\xC3\xA9"
                                        "criture sur la sortie standard: ";

} // namespace trio
