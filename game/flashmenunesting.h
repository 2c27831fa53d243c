#pragma once

namespace kelm {

// Menu loops of the Flash control's context menu running right now: the
// control must not be destroyed from inside one. GUI thread only.
extern int flashContextMenuNesting;

} // namespace kelm
