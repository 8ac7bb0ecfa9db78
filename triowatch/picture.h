// SPDX-License-Identifier: MIT
// The picture: one run's timeline as an SVG drawing for a slide, a lane for
// each thread, time to the right, in black and white.
#pragma once

#include "report.h"

#include <string>
#include <vector>

namespace trio {

// The lock's holding is a bar on its holder's lane; each print, store and
// read a labelled mark; arrows show the creations and the joins.
std::string timeline_svg(const std::vector<Step> &steps, const std::string &title);

} // namespace trio
