#pragma once

// Exceptions and dumps: signals as exception records, vectored handlers, the
// structured guard, the unhandled filter, VirtualQuery, stack capture, the
// async-signal-safe file calls and the minidump writer.

#include "platform/win32/win32_base.h"
