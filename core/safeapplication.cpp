/*
 * Wraps Qt's event delivery so that an exception thrown from any event handler is caught. Each one
 * is counted in a shared atomic counter and logged with the receiver's class, its object name and
 * the event type, and the program keeps running.
 */
#include "core/safeapplication.h"

#include <QDebug>
#include <exception>

namespace kelm {

std::atomic<int> SafeApplication::exceptionCount{0};

SafeApplication::SafeApplication(int& argc, char** argv) : QApplication(argc, argv) {}

QString SafeApplication::describeTarget(QObject* receiver, QEvent* event)
{
    QString target = QStringLiteral("(null)");
    if (receiver) {
        target = QString::fromLatin1(receiver->metaObject()->className());
        if (!receiver->objectName().isEmpty())
            target += QLatin1Char('[') + receiver->objectName() + QLatin1Char(']');
    }
    // Example: a QPushButton named ok receiving a mouse press gives "QPushButton[ok] event=2". A
    // null receiver gives "(null)" and a null event gives -1.
    return QStringLiteral("%1 event=%2").arg(target).arg(event ? int(event->type()) : -1);
}

bool SafeApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        // The counter is atomic, so each logged exception gets its own number even if notify runs
        // on several threads.
        const int n = ++exceptionCount;
        const char* what = e.what();
        qCritical() << "[safe] NGOAI LE lot ra vong lap su kien tai" << describeTarget(receiver, event)
                    << ":" << ((what && *what) ? what : "Unknown exception")
                    << "- da chan, app chay tiep (lan thu" << n << ")";
    } catch (...) {
        const int n = ++exceptionCount;
        qCritical() << "[safe] NGOAI LE LA lot ra vong lap su kien tai" << describeTarget(receiver, event)
                    << "- da chan, app chay tiep (lan thu" << n << ")";
    }
    // This is reached only after a caught exception; false tells Qt the event was not handled.
    return false;
}

} // namespace kelm
