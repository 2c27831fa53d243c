#pragma once

#include <QtGlobal>

namespace kelm::mqtt {

// Whether the next thing a read of the connected TCP socket would see is the
// peer's orderly end (its FIN), with nothing of its bytes left before it. The
// socket is not read: the end stays for its owner to find.
bool peerHasEnded(qintptr socket);

} // namespace kelm::mqtt
