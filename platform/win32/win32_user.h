#pragma once

// user32: the window tree, focus, capture, key state, messages, WinEvent hooks and menus.

#include "platform/win32/win32_base.h"
