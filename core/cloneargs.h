#pragma once

#include <QLatin1String>
#include <QPoint>
#include <QString>
#include <QStringList>

namespace kelm {

// Clone-worker options of the command line, copied by value into the
// application and the clone worker.
struct CloneLaunchArgs
{
    bool isWorker = false;
    QString user;      // trimmed, lower case
    QString serverId;  // trimmed
    QString label;     // trimmed
    int timeoutMs = 300000;
    QPoint position;
    bool hasPosition = false;
};

// Value of the first argument that starts with name + "=" (case-sensitive).
QString argValue(const QStringList& args, QLatin1String name);
CloneLaunchArgs parseCloneArgs(const QStringList& args);

} // namespace kelm
