// SPDX-License-Identifier: MIT
// The source line of an instruction of the program's, from its debug
// information or its detached debug file, so that a row or a sentence can
// say where in the learner's code an access was made: "counter.c:31".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace trio {

// One program's lines, read with libdwfl: the debug information is found
// once, when made; each line is looked up when first asked for, then kept.
class Lines {
  public:
    // debug_root is where detached debug files are, "/usr/lib/debug" on
    // Debian; the debug file is looked for there by build ID, then by the
    // .gnu_debuglink's name beside the program, in its .debug directory and
    // under the debug root, in the order debug_candidates gives.
    Lines(const std::string &program, const std::string &debug_root);
    ~Lines();
    Lines(const Lines &) = delete;
    Lines &operator=(const Lines &) = delete;

    // The base name of the source file and the line of the instruction at
    // pc, its link-time address in the program: "counter.c:31"; "" where the
    // program has no debug information, or none for that instruction.
    std::string place(std::uint64_t pc);

    struct Session;

  private:
    std::unique_ptr<Session> session_;
    std::mutex mutex_; // rows may be made in several threads at once
    std::map<std::uint64_t, std::string> known_;
};

// The program's lines, loaded once before any run, as name_globals names
// its globals; loading again replaces them.
void load_lines(const std::string &program, const std::string &debug_root);

// Where the instruction at pc (an Event's, its link-time address) is in
// the source, by the lines loaded: "counter.c:31"; "" for pc 0, before any
// load, or where the line is not known. For the rows and the sentences that
// name an access: a race's, say, "the store at counter.c:31".
std::string source_place(std::uint64_t pc);

} // namespace trio
