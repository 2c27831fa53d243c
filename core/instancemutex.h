#pragma once

#include "platform/namedmutex.h"

namespace kelm {

// The handle of "KelmTool_MainApp_Running", created once by main and kept open
// for the life of the process; the updater launch at exit closes it.
extern platform::NamedMutex* mainInstanceMutex;

inline constexpr const char* kMainInstanceMutexName = "KelmTool_MainApp_Running";

// Creates the mutex once per process; failures are ignored.
void createMainInstanceMutex();
// Closes the handle (the updater launch does so before it checks for it).
void closeMainInstanceMutex();

} // namespace kelm
