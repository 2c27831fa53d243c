#pragma once

#include <QString>

// The steps of main that are worth naming (and testing) on their own.
namespace kelm::startup {

void disableUiEffects();
// Step 6: hands the log path to the crash reporter and installs it when
// kxnative loads; logs the outcome either way.
void installCrashReporter(bool cloneWorker);
// Logs loudly when the threads started from now on get no signal stack: a
// stack overflow on one of them would then end the program without a report.
void checkThreadSignalStacks();
// Step 8: the "flash" folder beside the program when it exists, else the
// program folder; also exported as QTWEBKIT_PLUGIN_PATH.
QString setupFlashPluginPath();
// Runs the web engine's media set-up on a worker of the global thread pool
// while the GUI thread builds the services: the first page's script world
// would otherwise run it on the GUI thread before the home page shows.
void warmUpWebMedia();
// Returns once the set-up started by warmUpWebMedia() is done (at once when
// none was started). The engine may take the framework for set up while the
// set-up still runs and register its own parts beside it, so the first script
// world is made only after this returns. The set-up also reads the environment
// without Qt's lock, so no native window (Qt may write the environment as it
// makes one) is made before this returns either.
void waitForWebMedia();
// Step 17: a clone worker whose loop ended with 0 before it had a result.
int cloneWorkerExitCode(int loopCode, bool hasResult);

} // namespace kelm::startup

namespace kelm {

// The Flash plug-in folder set by main; empty before.
QString flashPluginFolder();

} // namespace kelm
