/*
 * Makes owner-only folders and files: missing folders are created top-down with mode 0700, and an
 * existing folder of ours loses its group and other bits.
 */
#include "platform/privatefiles.h"

#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace kelm::platform {

bool makePrivateDir(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    QStringList missing;
    // Walks up to the nearest existing ancestor, collecting missing paths root first; the parent
    // == p test stops at the root.
    for (QString p = clean; !QFileInfo::exists(p);) {
        missing.prepend(p);
        const QString parent = QFileInfo(p).path();
        if (parent == p)
            break;
        p = parent;
    }
    for (const QString& d : qAsConst(missing)) {
        if (::mkdir(QFile::encodeName(d).constData(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    const QByteArray enc = QFile::encodeName(clean);
    struct stat st
    {
    };
    if (::stat(enc.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // Only a folder owned by the effective user is narrowed, another's is accepted as it is; e.g.
    // mode 0755 becomes 0700.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077))
        ::chmod(enc.constData(), st.st_mode & 0700);
    return true;
}

bool setOwnerOnly(QFileDevice& file)
{
    return file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace kelm::platform
