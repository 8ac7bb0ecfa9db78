// SPDX-License-Identifier: MIT
// triowatch in French: one run of each of its modes, checked against the
// catalogue, so that no word only its English messages use is left.
#include "testkit.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace trio {
namespace {

// A catalogue's texts: its messages, and what they are said as.
struct Catalogue {
    std::vector<std::string> english;
    std::vector<std::string> french;
};

std::string unquoted(const std::string &line) {
    std::string text;
    for (std::size_t i = line.find('"') + 1; i < line.size() && line[i] != '"'; ++i) {
        const char c = line[i] == '\\' ? line[++i] : line[i];
        text += c == 'n' && line[i - 1] == '\\' ? '\n' : c;
    }
    return text;
}

Catalogue read_catalogue(const std::string &path) {
    Catalogue c;
    std::ifstream in(path);
    std::vector<std::string> *into = nullptr;
    for (std::string line; std::getline(in, line);) {
        // A comment (an obsolete message's lines too) and a context are no text.
        if (line.rfind('#', 0) == 0 || line.rfind("msgctxt", 0) == 0) {
            into = nullptr;
        } else if (line.rfind("msgid", 0) == 0) {
            into = &c.english;
        } else if (line.rfind("msgstr", 0) == 0) {
            into = &c.french;
        }
        if (into != nullptr && line.find('"') != std::string::npos) {
            if (line[0] != '"') {
                into->emplace_back();
            }
            into->back() += unquoted(line);
        }
    }
    return c;
}

// A path, a file's or a part's name, an option: names, said the same in
// every language.
bool is_name(const std::string &token) {
    for (std::size_t i = 1; i + 1 < token.size(); ++i) {
        if (std::string("/-_.").find(token[i]) != std::string::npos &&
            std::isalnum(static_cast<unsigned char>(token[i + 1])) != 0) {
            return true;
        }
    }
    return token.rfind("--", 0) == 0 || token.find('/') != std::string::npos;
}

// The words of text, of four letters or more, lower-cased; names left out,
// and "%1$s" and the like.
std::set<std::string> words_of(const std::string &text) {
    std::set<std::string> words;
    std::istringstream tokens(text);
    for (std::string token; tokens >> token;) {
        if (is_name(token)) {
            continue;
        }
        std::string word;
        for (std::size_t i = 0; i <= token.size(); ++i) {
            const auto c = i < token.size() ? static_cast<unsigned char>(token[i]) : ' ';
            const bool directive = c == '%' && i + 1 < token.size();
            if (directive) {
                i = token.find_first_of("sdgu", i); // the directive's last letter
                i = i == std::string::npos ? token.size() : i;
            } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80) {
                word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                continue;
            }
            if (word.size() >= 4) {
                words.insert(word);
            }
            word.clear();
        }
    }
    return words;
}

// The words that only the English messages use: any of them in a French
// run is a message left untranslated.
const std::set<std::string> &english_only() {
    static const std::set<std::string> only = [] {
        const Catalogue c = read_catalogue(FR_PO);
        std::set<std::string> french;
        for (const std::string &text : c.french) {
            const auto w = words_of(text);
            french.insert(w.begin(), w.end());
        }
        // Nor the words of where the project and its tests' files are: a
        // user's clone may lie under "a long path".
        for (const std::string &path :
             {std::string(FR_PO), std::string(MO_PATH), std::string(FOUR_UNLOCKED_PATH),
              guardtrio_path(), testing::TempDir()}) {
            const auto w = words_of(path);
            french.insert(w.begin(), w.end());
        }
        std::set<std::string> english;
        for (const std::string &text : c.english) {
            for (const std::string &w : words_of(text)) {
                if (!french.contains(w)) {
                    english.insert(w);
                }
            }
        }
        return english;
    }();
    return only;
}

// The lines of text that hold such a word, with the word.
std::string english_left(const std::string &text) {
    std::string found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        for (const std::string &w : words_of(line)) {
            if (english_only().contains(w)) {
                found.append("'").append(w).append("' in: ").append(line).append("\n");
            }
        }
    }
    return found;
}

// What a page says, its markup, style and script left out.
std::string page_text(std::string html) {
    for (const char *element : {"script", "style"}) {
        const std::string open = std::string("<") + element;
        const std::string close = std::string("</") + element + ">";
        for (std::size_t at; (at = html.find(open)) != std::string::npos;) {
            html.erase(at, html.find(close, at) + close.size() - at);
        }
    }
    std::string text;
    bool in_tag = false;
    for (const char c : html) {
        in_tag = c == '<' || (in_tag && c != '>');
        text += in_tag || c == '>' ? ' ' : c;
    }
    return text;
}

std::string lab(const std::string &name) { return std::string(LAB_DIR) + "/" + name; }
std::string exercise(const std::string &name) {
    return std::string(EXERCISES_DIR) + "/" + name + ".exercise";
}

struct Mode {
    const char *name;
    std::vector<std::string> args; // "PAGE" stands for the report's file
    const char *keys = nullptr;    // for --step, one move a line
    // A grading's CSV: its header and its verdicts are the same in every
    // language, as a TSV's are, for the programs that read them.
    bool csv = false;
};

// The CSV's rows with their verdict, the second field, left out.
std::string without_verdicts(const std::string &csv) {
    std::string rows;
    std::istringstream lines(csv.substr(csv.find('\n') + 1));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t first = line.find(',');
        rows += line.substr(0, first) + line.substr(line.find(',', first + 1)) + "\n";
    }
    return rows;
}

std::string temporary_dir() {
    std::string dir = shell("mktemp -d");
    return dir.erase(dir.find_last_not_of('\n') + 1);
}

// Words the French lesson does not use: a program's fault is a défaut, a
// schedule an ordonnancement, and the rest reads as a teacher writes it.
std::string unlike_the_lesson(const std::string &text) {
    std::string found;
    for (const char *words :
         {"faute", "Secouée", "secouées", "à elle", "à lui", "d'ordres", "ORDRE\n", "ordres de ",
          "Identifiant de build", "par hardware", "marche", "sondé", "bouge",
          "résultats possibles vus", "résultats produits."}) {
        if (text.find(words) != std::string::npos) {
            found.append("'").append(words).append("'\n");
        }
    }
    return found;
}

class French : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        if (!std::ifstream(MO_PATH)) {
            GTEST_SKIP() << "no catalogue built (msgfmt not found): triowatch speaks English only";
        }
        dir_ = temporary_dir();
    }
    void TearDown() override {
        if (!dir_.empty()) {
            (void)shell("rm -rf '" + dir_ + "'");
        }
    }

    // All the mode says, on both streams, in the language asked for; the
    // report's page in its place, as a reader sees it.
    std::string said_in(const char *language) {
        const Mode &m = GetParam();
        std::vector<std::string> args;
        const std::string page = dir_ + "/" + language + ".html";
        for (const std::string &arg : m.args) {
            args.push_back(arg == "PAGE" ? page : arg);
        }
        TestLaunch launch = watch_long(args);
        if (m.keys != nullptr) {
            launch.program = "/bin/sh";
            launch.args = {"-c", "printf '" + std::string(m.keys) + "' | \"$0\" \"$@\"",
                           triowatch_path()};
            launch.args.insert(launch.args.end(), args.begin(), args.end());
        }
        const std::string dir = guardtrio_path().substr(0, guardtrio_path().rfind('/'));
        launch.env = {{"LANGUAGE", language}, {"PATH", dir + ":/usr/bin:/bin"}, {"CXX", COPY_CXX}};
        const Outcome o = run(launch);
        std::ifstream report(page);
        const std::string html{std::istreambuf_iterator<char>(report), {}};
        return (m.csv ? without_verdicts(o.out) : o.out) + o.err + page_text(html);
    }

    std::string dir_;
};

TEST_P(French, LeavesNoEnglishMessage) {
    const std::string english = said_in("en");
    const std::string french = said_in("fr");
    // The check can fail: the same mode in English shows such words.
    EXPECT_NE(english_left(english), "") << "no English word to look for in:\n" << english;
    EXPECT_NE(french, english);
    EXPECT_EQ(english_left(french), "") << french;
    EXPECT_EQ(unlike_the_lesson(french), "") << french;
}

// A French locale picks French as LANGUAGE does, for the messages alone:
// the numbers keep their point, for the programs that read them.
TEST(FrenchLocale, PicksTheCatalogueAndLeavesTheNumbers) {
    if (!std::ifstream(MO_PATH) || !std::ifstream("/usr/share/i18n/locales/fr_FR")) {
        GTEST_SKIP() << "no catalogue built, or no French locale to make (Debian's locales)";
    }
    const std::string dir = temporary_dir();
    (void)shell("localedef -i fr_FR -f UTF-8 '" + dir + "/fr_FR.UTF-8' 2>&1");
    TestLaunch tally = watch({"--runs", "20", guardtrio_path()});
    tally.env = {{"LOCPATH", dir}, {"LC_ALL", "fr_FR.UTF-8"}, {"LANGUAGE", ""}};
    TestLaunch refused = watch({"--runs", "x", guardtrio_path()});
    refused.env = tally.env;
    const auto outcomes = run_all({tally, refused});
    (void)shell("rm -rf '" + dir + "'");
    EXPECT_EQ(unwrapped(outcomes[0].out).rfind("20 exécutions de ", 0), 0U) << outcomes[0].out;
    EXPECT_EQ(english_left(outcomes[0].out), "");
    const std::size_t percent = outcomes[0].out.find('%');
    ASSERT_NE(percent, std::string::npos) << outcomes[0].out;
    EXPECT_EQ(outcomes[0].out[percent - 2], '.') << outcomes[0].out.substr(percent - 6, 7);
    EXPECT_EQ(outcomes[1].err.rfind(
                  "triowatch: --runs\u00a0: «\u00a0x\u00a0» n'est pas un entier positif", 0),
              0U)
        << outcomes[1].err;
}

// A folder to grade: a right copy and a wrong one.
std::string graded_folder() {
    static const std::string dir = [] {
        std::string made = temporary_dir();
        (void)shell("cp '" GUARDTRIO_SOURCE "' '" + made +
                    "/bob.cpp' && cp '" LATE_READ_SOURCE "' '" + made + "/alice.cpp'");
        return made;
    }();
    return dir;
}

INSTANTIATE_TEST_SUITE_P(
    EachMode, French,
    ::testing::Values(
        Mode{"Run", {"--seed", "5", guardtrio_path()}, nullptr},
        Mode{"Report", {"--seed", "5", "--html", "PAGE", guardtrio_path()}, nullptr},
        Mode{"TallyReport", {"--runs", "20", "--html", "PAGE", guardtrio_path()}, nullptr},
        Mode{"Fault", {"--explore", "--preemptions", "1", lab("guardtrio-late-read")}, nullptr},
        Mode{"Deadlock", {"--explore", "--preemptions", "0", lab("guardtrio-no-unlock")}, nullptr},
        Mode{"Race", {"--explore", "--preemptions", "1", lab("my-guardtrio")}, nullptr},
        Mode{"Tally", {"--runs", "20", guardtrio_path()}, nullptr},
        Mode{"Every", {"--every", guardtrio_path()}, nullptr},
        Mode{"Explore", {"--explore", guardtrio_path()}, nullptr},
        Mode{"Step", {"--step", guardtrio_path()}, "m\\n1\\n7\\nx\\nq\\n"},
        Mode{"ExerciseShown", {"--exercise", exercise("4-find-and-fix")}, nullptr},
        Mode{"ExerciseChecked", {"--exercise", exercise("2-scheduler"), "m"}, nullptr},
        Mode{"ExerciseStepped", {"--exercise", exercise("2-scheduler"), "--step"}, "m\\nm\\nq\\n"},
        Mode{"Grade",
             {"--exercise", exercise("4-find-and-fix"), "--grade", graded_folder(),
              "late-read-fixed"},
             nullptr,
             true},
        Mode{"WrongAnswers", {"--exercise", exercise("1-observe"), "1", "2"}, nullptr},
        Mode{"UsageError", {"--seed", "x", guardtrio_path()}, nullptr},
        Mode{"NoProgram", {"/nonexistent"}, nullptr}, Mode{"Doctor", {"--doctor"}, nullptr}),
    [](const ::testing::TestParamInfo<Mode> &mode) { return std::string(mode.param.name); });

// What a mode says in French, in the lesson's words, compared with the
// line breaks of a wrapped paragraph taken out.
struct Wording {
    const char *name;
    std::vector<std::string> args; // with keys, the program stepped through
    std::vector<std::string> says;
    const char *keys = nullptr;
};

std::string on_one_line(const std::string &text) {
    std::string line;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\n';
        if (!blank || (!line.empty() && line.back() != ' ')) {
            line += blank ? ' ' : c;
        }
    }
    return line;
}

class FrenchWording : public ::testing::TestWithParam<Wording> {};

TEST_P(FrenchWording, SaysItAsTheLessonDoes) {
    if (!std::ifstream(MO_PATH)) {
        GTEST_SKIP() << "no catalogue built (msgfmt not found): triowatch speaks English only";
    }
    const Wording &w = GetParam();
    TestLaunch launch = w.keys != nullptr ? stepped(w.keys, w.args.back()) : watch_long(w.args);
    launch.env = {{"LANGUAGE", "fr"}};
    const Outcome o = run(launch);
    const std::string said = without_places(on_one_line(o.out + o.err));
    for (const std::string &sentence : w.says) {
        EXPECT_NE(said.find(sentence), std::string::npos) << sentence << "\nnot in:\n" << said;
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachMode, FrenchWording,
    ::testing::Values(
        Wording{"Run",
                {"--seed", "5", guardtrio_path()},
                {"Ordonnancement tiré au hasard avec la graine 5\u00a0; à rejouer avec\u00a0: "
                 "triowatch --seed 5 "}},
        Wording{"Explore",
                {"--explore", guardtrio_path()},
                {"Les 202 classes d'ordonnancements ont toutes été explorées\u00a0: les "
                 "ordonnancements d'une même classe ne diffèrent que par l'ordre de coups "
                 "indépendants",
                 "Résultats possibles vus\u00a0: 114 sur 114."}},
        Wording{"EveryOutcomeOfOne",
                {"--every", filltrio_path()},
                {"Résultats produits\u00a0: 1 sur 1."}},
        // A thread's name takes its article, and "de" its contraction; main
        // is named "main" in every place.
        Wording{"Deadlock",
                {"--explore", "--preemptions", "0", lab("guardtrio-no-unlock")},
                {"attendent le verrou que le thread ", "tient, et le thread ",
                 " s'est terminé sans le libérer\u00a0; main attend la fin du thread "}},
        Wording{"Stepped",
                {lab("guardtrio-no-unlock")},
                {"verrou\u00a0: tenu par le thread 1 ",
                 "Impossible de faire jouer le thread 2\u00a0: le thread 2 n'existe pas encore."},
                "m\\nm\\n1\\n1\\n2\\nq\\n"},
        // Worker 1 makes a move, worker 2 one, and so on: a store of one
        // lands between the other's.
        Wording{"Race",
                {"--schedule", "mmmmmm1212", lab("my-guardtrio")},
                {"La course\u00a0: l'écriture du thread 2 dans v",
                 " est venue entre les écritures du thread 1 dans v"}},
        // Worker 3 makes a store, then each worker runs to its end.
        Wording{"FinalSources",
                {"--schedule", "mmmmmm31", lab("my-guardtrio")},
                {"L'enregistrement final garde la dernière écriture de chaque champ\u00a0: celle "
                 "du thread ",
                 " pour v", " et celle du thread "}},
        Wording{"RaceOfAnotherShape",
                {"--schedule", "mmmmmmmm12", FOUR_UNLOCKED_PATH},
                {"(l'écriture dans v",
                 " par le thread 2 s'est glissée entre les écritures du thread 1 dans v"}},
        Wording{"DataRace",
                {"--outcome", "aaa123F3", lab("guardtrio-late-read")},
                {"(la lecture de v1 par le thread 1 et l'écriture dans v1 par le thread 2 ne sont "
                 "ordonnées par aucun verrou, aucune création ni aucune jointure\u00a0; le thread "
                 "1 n'y tenait aucun verrou)."}},
        Wording{"ExerciseShown",
                {"--exercise", exercise("4-find-and-fix")},
                {"late-read\u00a0: but\u00a0: produire une exécution que le modèle exclut\u00a0; "
                 "à rendre\u00a0: PROGRAMME ORDONNANCEMENT",
                 "late-read-fixed\u00a0: but\u00a0: aucun défaut, quel que soit "
                 "l'ordonnancement\u00a0; à rendre\u00a0: PROGRAMME"}}),
    [](const ::testing::TestParamInfo<Wording> &mode) { return std::string(mode.param.name); });

} // namespace
} // namespace trio
