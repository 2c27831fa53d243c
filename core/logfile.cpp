#include "core/logfile.h"

namespace kelm::logfile {

bool install(bool)
{
    return false;
}

QString currentPath()
{
    return {};
}

void stopWriter(int) {}

void shutdown() {}

void restoreMessageHandler() {}

} // namespace kelm::logfile
