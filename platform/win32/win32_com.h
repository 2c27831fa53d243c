#pragma once

// COM and OLE: interfaces, GUIDs, BSTR, VARIANT, DISPPARAMS, type libraries, monikers, HGLOBAL streams.

#include "platform/win32/win32_base.h"
