#include "platform/programpath.h"

#include <QFile>

#include <climits>
#include <unistd.h>

namespace kelm::platform {

QString programFilePath(int maxChars)
{
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0)
        return {};
    const QString path = QFile::decodeName(QByteArray(buf, int(n)));
    if (maxChars > 0 && path.size() >= maxChars)
        return {};
    return path;
}

} // namespace kelm::platform
