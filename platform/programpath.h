#pragma once

#include <QString>

namespace kelm::platform {

// Full path of the running program file; empty when it cannot be read or is
// longer than maxChars - 1 characters (callers keep the old path limit).
QString programFilePath(int maxChars = 260);

// Maps a Windows program file name to the name it has on this platform
// ("updater.exe" -> "updater"); other names map to themselves.
QString programFileName(const QString& windowsName);

} // namespace kelm::platform
