#pragma once

#include <QString>

namespace kelm::platform {

// Moves `from` over `to`, replacing an existing file, and flushes the move to
// disk before it returns (the Windows move with replace and write-through).
bool replaceFile(const QString& from, const QString& to);

} // namespace kelm::platform
