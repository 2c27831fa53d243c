#pragma once

// WinINet and urlmon: handles over the scripted network and the cookie store.

#include "platform/win32/win32_base.h"
