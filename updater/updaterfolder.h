#pragma once

#include <QString>

namespace kelm {

// The folder of the running updater: the program folder, where its
// configuration, log, cache and the installed files live.
QString updaterFolder();
// Points updaterFolder() elsewhere (tests); an empty path restores the default.
void setUpdaterFolder(const QString& path);

} // namespace kelm
