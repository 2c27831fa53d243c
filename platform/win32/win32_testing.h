#pragma once

// Test-only control of the Win32 stand-in: failure switches, recorders and the
// drivers that play the part of Windows. Never included by production code.

#include "platform/win32/win32.h"

#include <string>
#include <vector>

namespace kelm::win32test {

} // namespace kelm::win32test
