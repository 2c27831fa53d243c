#pragma once

// Modules and PE images: loading, import slots, exports, memory protection, version resources.

#include "platform/win32/win32_base.h"
