#pragma once

#include <QString>

class QFileDevice;

namespace kelm::platform {

// Creates the folder, and any missing parent, readable by the owner only; a
// folder of ours that already existed is narrowed to the owner too. False
// when the path is not a folder afterwards.
bool makePrivateDir(const QString& path);

// Narrows an open file to owner read and write (for a save file: its
// temporary file, before anything is written into it).
bool setOwnerOnly(QFileDevice& file);

} // namespace kelm::platform
