/*
 * Tests SafeApplication, the application object that catches exceptions escaping slots run by the
 * event loop, counts them in the static exceptionCount and logs a line naming the receiver. The
 * file has its own main so that a SafeApplication, not a plain QCoreApplication, drives the event
 * loop while the tests run.
 */
#include "core/safeapplication.h"
#include "../support/testutil.h"

#include <QTimer>
#include <QtTest>

#include <stdexcept>

// Throws from a slot called through the event loop.
class Thrower : public QObject
{
    Q_OBJECT
public slots:
    // The runtime_error message must appear at the end of the logged line.
    void throwStd() { throw std::runtime_error("hong roi"); }
    // A non-std exception is logged under a different prefix, with no message text.
    void throwOther() { throw 42; }
};

class TestSafeApplication : public QObject
{
    Q_OBJECT
private slots:
    void exceptionsAreCaughtCountedAndLogged()
    {
        kelmtest::MessageCapture cap;
        Thrower t;
        t.setObjectName(QStringLiteral("nem"));
        bool after = false;
        QTimer::singleShot(0, &t, &Thrower::throwStd);
        QTimer::singleShot(0, &t, &Thrower::throwOther);
        // Queued 5 ms after the two zero-delay throws, so once it sets after, both exceptions have
        // passed through the loop.
        QTimer::singleShot(5, [&] { after = true; });
        QTRY_VERIFY(after);
        // Expecting exactly 2 relies on nothing else having thrown in this process before this
        // test.
        QCOMPARE(kelm::SafeApplication::exceptionCount.load(), 2);

        const QString first = cap.find(QStringLiteral("[safe] NGOAI LE lot ra"));
        QVERIFY2(first.startsWith(QStringLiteral("[safe] NGOAI LE lot ra vong lap su kien tai \"")), qPrintable(first));
        QVERIFY2(first.endsWith(QStringLiteral(": hong roi - da chan, app chay tiep (lan thu 1 )")), qPrintable(first));
        const QString second = cap.find(QStringLiteral("[safe] NGOAI LE LA lot ra"));
        QVERIFY2(second.endsWith(QStringLiteral("\" - da chan, app chay tiep (lan thu 2 )")), qPrintable(second));
    }

    void describeTarget_data()
    {
        QTest::addColumn<QString>("objectName");
        QTest::addColumn<bool>("withReceiver");
        QTest::addColumn<bool>("withEvent");
        QTest::addColumn<QString>("expected");
        // A null receiver prints "(null)" and a null event prints type -1; the other rows use
        // QEvent::Timer, whose type is 1.
        QTest::newRow("nothing") << QString() << false << false << QString("(null) event=-1");
        QTest::newRow("unnamed") << QString() << true << true << QString("QObject event=1");
        QTest::newRow("named") << QString("x") << true << true << QString("QObject[x] event=1");
    }
    void describeTarget()
    {
        QFETCH(QString, objectName);
        QFETCH(bool, withReceiver);
        QFETCH(bool, withEvent);
        QFETCH(QString, expected);
        QObject o;
        o.setObjectName(objectName);
        QEvent e(QEvent::Timer);
        QCOMPARE(kelm::SafeApplication::describeTarget(withReceiver ? &o : nullptr, withEvent ? &e : nullptr), expected);
    }
};

int main(int argc, char** argv)
{
    kelm::SafeApplication app(argc, argv);
    TestSafeApplication t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_safeapplication.moc"
