#pragma once

namespace kelm {

// Ends the event loop with `code` on the next event-loop turn.
void quitWithCode(int code);

} // namespace kelm
