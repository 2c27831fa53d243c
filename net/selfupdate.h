#pragma once

#include <QString>

namespace kelm::platform {
class NamedMutex;
}

// The main program's contacts with the updater program: its replacement copy,
// its log, and starting it for a prefetch or at exit.
namespace kelm::selfupdate {

// Moves a waiting updater replacement over the updater at start-up.
void applyPendingUpdater();
// Copies the last updater run's log into ours; returns the lines relayed and
// sets *trouble to whether one of them reported a failed run.
int relayUpdaterLog(bool* trouble);
// Starts the updater in the background to fetch the next version early.
void spawnPrefetch();
// Starts the updater at exit; closes the main-instance mutex handle first.
void spawnUpdater(platform::NamedMutex*& mainInstanceMutex, bool proactive);

// The folder of the running program, where the updater and its files live.
QString programFolder();
// Points programFolder() elsewhere (tests); an empty path restores the default.
void setProgramFolder(const QString& path);
// Path of a file of the program folder, by its Windows name ("updater.exe").
QString programFile(const QString& windowsName);

} // namespace kelm::selfupdate
