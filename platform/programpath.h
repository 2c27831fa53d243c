#pragma once

#include <QString>

namespace kelm::platform {

// Full path of the running program file; empty when it cannot be read or is
// longer than maxChars - 1 characters (callers keep the old path limit).
QString programFilePath(int maxChars = 260);

} // namespace kelm::platform
