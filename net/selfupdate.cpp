#include "net/selfupdate.h"

#include "platform/namedmutex.h"

namespace kelm::selfupdate {

// The updater program is not built yet: there is never a replacement to move
// and nothing to start; the handle is still given up as the launch would.
void applyPendingUpdater() {}

void spawnUpdater(platform::NamedMutex*& mainInstanceMutex, bool)
{
    delete mainInstanceMutex;
    mainInstanceMutex = nullptr;
}

} // namespace kelm::selfupdate
