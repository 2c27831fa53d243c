#pragma once

#include <QApplication>
#include <atomic>

namespace kelm {

// QApplication whose event delivery catches every exception: it is counted and
// logged, the event counts as not handled and the program goes on.
class SafeApplication : public QApplication
{
    Q_OBJECT
public:
    SafeApplication(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    static QString describeTarget(QObject* receiver, QEvent* event);
    static std::atomic<int> exceptionCount;
};

} // namespace kelm
