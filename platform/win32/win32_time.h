#pragma once

// Time, power and scheduling: tick count, local time, timer resolution, MMCSS,
// priority class, working set and execution state.

#include "platform/win32/win32_base.h"
