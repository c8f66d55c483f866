// The window icons, made from the start page's mark at build time (one PNG per size of the
// program's icon group) and embedded into the program.
#pragma once

#include <vector>

#include "context/context.hpp"

namespace bv::context {

// Smallest first; empty when the build had no mark to make them from.
std::vector<WindowIcon> embedded_window_icons();

}  // namespace bv::context
