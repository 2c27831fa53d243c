#pragma once

namespace kelm {

// -1 not tried yet, 0 tried and failed, 1 loaded.
extern int nativeLoadState;

// Loads the kxnative library from the program folder once per process; every
// later call returns the remembered outcome without side effects.
bool ensureNativeLoaded();

// Entry point of the loaded kxnative library, or null.
void* nativeSymbol(const char* name);

} // namespace kelm
