/*
 * Posts the exit through a zero-delay timer, so the caller returns first.
 */
#include "core/quit.h"

#include <QCoreApplication>
#include <QTimer>

namespace kelm {

void quitWithCode(int code)
{
    QTimer::singleShot(0, QCoreApplication::instance(), [code] { QCoreApplication::exit(code); });
}

} // namespace kelm
