/*
 * Returns the updater folder: a path set through setUpdaterFolder wins, and an empty one falls
 * back to the application's directory.
 */
#include "updater/updaterfolder.h"

#include <QCoreApplication>

namespace kelm {
namespace {
QString& folderOverride()
{
    static QString path;
    return path;
}
} // namespace

QString updaterFolder()
{
    if (!folderOverride().isEmpty())
        return folderOverride();
    return QCoreApplication::applicationDirPath();
}

void setUpdaterFolder(const QString& path)
{
    folderOverride() = path;
}

} // namespace kelm
