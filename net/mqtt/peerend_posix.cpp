/*
 * Peeks one byte without blocking or consuming; recv returns 0 only at orderly shutdown.
 */
#include "net/mqtt/peerend.h"

#include <sys/socket.h>

namespace kelm::mqtt {

bool peerHasEnded(qintptr socket)
{
    char byte;
    return ::recv(int(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

} // namespace kelm::mqtt
