#pragma once

namespace kelm::platform {
class NamedMutex;
}

namespace kelm::selfupdate {

// Moves a waiting updater replacement over the updater at start-up.
void applyPendingUpdater();
// Starts the updater at exit; closes the main-instance mutex handle first.
void spawnUpdater(platform::NamedMutex*& mainInstanceMutex, bool proactive);

} // namespace kelm::selfupdate
