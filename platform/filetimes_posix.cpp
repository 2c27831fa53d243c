/*
 * Lists a folder's regular files with modification times in milliseconds, one status read per
 * entry through the directory descriptor.
 */
#include "platform/filetimes.h"

#include <QFile>

#include <dirent.h>
#include <sys/stat.h>

namespace kelm::platform {

QVector<FileTime> filesWithTimes(const QString& folder)
{
    QVector<FileTime> files;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return files;
    const int fd = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        struct stat st;
        // Skips every dot-named entry; flag 0 makes fstatat follow links, so a link counts by its
        // target.
        if (e->d_name[0] == '.' || ::fstatat(fd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode))
            continue;
        files.append({QFile::decodeName(e->d_name),
                      qint64(st.st_mtim.tv_sec) * 1000 + qint64(st.st_mtim.tv_nsec) / 1000000});
    }
    ::closedir(dir);
    return files;
}

} // namespace kelm::platform
