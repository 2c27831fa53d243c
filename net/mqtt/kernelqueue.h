#pragma once

#include <QtGlobal>

namespace kelm::mqtt {

// Bytes written to the connected TCP socket that the peer's side has not yet
// acknowledged: what the kernel still holds of ours. 0 when it cannot tell.
qint64 bytesNotTaken(qintptr socket);

} // namespace kelm::mqtt
