/*
 * Converts the 64-bit handle to HWND and returns the class name GetClassNameW copies, or an empty
 * string when it returns zero.
 */
#include "platform/windowclassname.h"

#include "platform/win32/win32.h"

namespace kelm::gamefocus {

QString windowClassName(quint64 hwnd)
{
    wchar_t name[128];
    const int n = GetClassNameW(reinterpret_cast<HWND>(static_cast<quintptr>(hwnd)), name, 128);
    return n > 0 ? QString::fromWCharArray(name, n) : QString();
}

} // namespace kelm::gamefocus
