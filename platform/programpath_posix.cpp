/*
 * Reads the running program's path from the /proc/self/exe link, and maps Windows program names to
 * local ones by dropping a trailing .exe in any letter case.
 */
#include "platform/programpath.h"

#include <QFile>

#include <climits>
#include <unistd.h>

namespace kelm::platform {

QString programFilePath(int maxChars)
{
    char buf[PATH_MAX + 1];
    // readlink writes no terminating zero, so only the returned count n bounds the bytes decoded
    // below.
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0)
        return {};
    const QString path = QFile::decodeName(QByteArray(buf, int(n)));
    // With the default of 260, a path of 260 or more characters is refused, e.g. one of exactly
    // 260 gives an empty string.
    if (maxChars > 0 && path.size() >= maxChars)
        return {};
    return path;
}

} // namespace kelm::platform

namespace kelm::platform {

QString programFileName(const QString& windowsName)
{
    if (windowsName.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        return windowsName.left(windowsName.size() - 4);
    return windowsName;
}

} // namespace kelm::platform
