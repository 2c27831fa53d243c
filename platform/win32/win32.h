#pragma once

// The one header Windows-shaped code includes. On Windows it is the SDK; here
// it is our own stand-in with the same names, values and argument orders,
// backed by the shared library kelm_win32.

#ifdef _WIN32
#include <avrt.h>
#include <dbghelp.h>
#include <mmsystem.h>
#include <ole2.h>
#include <oleauto.h>
#include <psapi.h>
#include <urlmon.h>
#include <windows.h>
#include <wininet.h>
#include <winsock2.h>
#else
#include "platform/win32/win32_base.h"
#include "platform/win32/win32_com.h"
#include "platform/win32/win32_exceptions.h"
#include "platform/win32/win32_inet.h"
#include "platform/win32/win32_modules.h"
#include "platform/win32/win32_time.h"
#include "platform/win32/win32_user.h"
#endif
