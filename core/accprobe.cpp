#include "core/accprobe.h"

#include <QDebug>

namespace kelm::accprobe {

QString statusReport()
{
    const QByteArray block = qgetenv("KX_ACC_BLOCK");
    return QStringLiteral("[acc] KX_ACC_BLOCK=%1").arg(block.isNull() ? QStringLiteral("(unset)") : QString::fromLocal8Bit(block));
}

void logStatus()
{
    qInfo().noquote() << statusReport();
}

void installGlobalFilter() {}

} // namespace kelm::accprobe
