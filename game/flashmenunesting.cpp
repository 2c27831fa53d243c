#include "game/flashmenunesting.h"

namespace kelm {

int flashContextMenuNesting = 0;

} // namespace kelm
