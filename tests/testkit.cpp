// SPDX-License-Identifier: MIT
#include "testkit.h"

namespace trio {

std::string guardtrio_path() { return GUARDTRIO_PATH; }
std::string filltrio_path() { return FILLTRIO_PATH; }
std::string racetrio_path() { return RACETRIO_PATH; }
std::string triowatch_path() { return TRIOWATCH_PATH; }
std::string inject_path() { return INJECT_PATH; }
std::string pause_path() { return PAUSE_PATH; }
std::string tracer_path() { return TRACER_PATH; }

Launch make_launch(const std::string &program,
                   std::vector<std::pair<std::string, std::string>> env) {
    Launch launch;
    launch.program = program;
    launch.env = std::move(env);
    if (!launch.env.empty()) {
        launch.preload = {inject_path(), pause_path(), tracer_path()};
    }
    return launch;
}

} // namespace trio
