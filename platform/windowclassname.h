#pragma once

#include <QString>
#include <QtGlobal>

namespace kelm::gamefocus {

// The window's class name (GetClassNameW, at most 128 characters), empty when
// the call fails. One source, built into the program and into kxnative; each
// keeps its copy to itself.
__attribute__((visibility("hidden"))) QString windowClassName(quint64 hwnd);

} // namespace kelm::gamefocus
