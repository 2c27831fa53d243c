#pragma once

// The program includes the library's own header: one declaration for both.
#include "native/kxnative/kxnative.h"

namespace kelm {

// Points every import of the kxnative library at the loaded library's
// functions; called once by ensureNativeLoaded() after the load.
void bindNativeImports();

} // namespace kelm
