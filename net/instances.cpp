/*
 * Finds other running processes of the same program file. A cheap executable-name match comes
 * first, then a comparison of the full image path after cleaning and lowercasing. Process 0 and
 * this process are always skipped, and a failed snapshot gives an empty list. closeOthers asks the
 * platform layer to end each match, passing 5000 to terminateProcess, and counts how many
 * succeeded.
 */
#include "net/instances.h"

#include "platform/processes.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace kelm::instance {

QList<quint32> otherInstances(const QString& programPath)
{
    const QString program = programPath.isEmpty() ? QCoreApplication::applicationFilePath() : programPath;
    // Both sides are lowercased, so paths that differ only in letter case count as the same
    // program.
    const QString self = QDir::cleanPath(program).toLower();
    const QString selfName = QFileInfo(self).fileName();
    const quint32 me = quint32(QCoreApplication::applicationPid());
    bool ok = false;
    const QList<platform::ProcessEntry> all = platform::processSnapshot(&ok);
    QList<quint32> out;
    if (!ok)
        return out;
    for (const platform::ProcessEntry& p : all) {
        // The image path is looked up only for processes whose executable name already matches.
        if (p.pid == 0 || p.pid == me || p.exeName.compare(selfName, Qt::CaseInsensitive) != 0)
            continue;
        const QString image = platform::processImagePath(p.pid);
        // A process whose image path cannot be read is left out.
        if (!image.isEmpty() && QDir::cleanPath(image).toLower() == self)
            out.append(p.pid);
    }
    return out;
}

int countOthers(const QString& programPath)
{
    return otherInstances(programPath).size();
}

int closeOthers(const QString& programPath)
{
    // The result can be smaller than ids.size() when some processes could not be ended.
    const QList<quint32> ids = otherInstances(programPath);
    int closed = 0;
    for (quint32 pid : ids) {
        if (platform::terminateProcess(pid, 5000))
            ++closed;
    }
    qInfo().noquote() << "[Instance] da dong cuong buc" << closed << "/" << ids.size() << "instance khac";
    return closed;
}

} // namespace kelm::instance
