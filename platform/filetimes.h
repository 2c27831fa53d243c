#pragma once

#include <QString>
#include <QVector>

namespace kelm::platform {

struct FileTime
{
    QString name;      // the entry's name in the folder
    qint64 modifiedMs; // milliseconds since the epoch, UTC
};

// The files of a folder (links to files included) with their modification
// times, in one pass: each entry's time is read once, and no time zone is
// consulted. In directory order; empty when the folder cannot be read.
QVector<FileTime> filesWithTimes(const QString& folder);

} // namespace kelm::platform
