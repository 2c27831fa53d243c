/*
 * Linux version, asking the kernel through the SIOCOUTQ ioctl on the descriptor.
 */
#include "net/mqtt/kernelqueue.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace kelm::mqtt {

qint64 bytesNotTaken(qintptr socket)
{
    int held = 0;
    if (socket < 0 || ::ioctl(int(socket), SIOCOUTQ, &held) != 0)
        return 0;
    return held;
}

} // namespace kelm::mqtt
