/*
 * Table-driven tests for argValue and parseCloneArgs. argValue returns the text after the first
 * argument that starts with exactly "name=", and an empty string when there is no such argument or
 * its value is empty. parseCloneArgs fills fields only when the exact flag "--clone-worker" is
 * present. It trims and lowercases the user and trims the server id. The timeout stays at 300000
 * unless a positive integer is given. A position is accepted only as exactly two comma-separated
 * integers.
 */
#include "core/cloneargs.h"

#include <QtTest>

Q_DECLARE_METATYPE(QPoint)

class TestCloneArgs : public QObject
{
    Q_OBJECT
private slots:
    void argValue_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("value");
        QTest::newRow("absent") << QStringList{"--x=1"} << QString();
        QTest::newRow("present") << QStringList{"--clone-user=Ab"} << QString("Ab");
        // An empty value after "=" reads as an empty string, the same as an absent argument.
        QTest::newRow("name only with =") << QStringList{"--clone-user="} << QString();
        QTest::newRow("case-sensitive") << QStringList{"--CLONE-USER=a"} << QString();
        // Only the first matching argument counts, and any "=" after the first one stays part of
        // the value.
        QTest::newRow("first wins") << QStringList{"--clone-user=a", "--clone-user=b"} << QString("a");
        QTest::newRow("value keeps later =") << QStringList{"--clone-user=a=b"} << QString("a=b");
        // A bare name without "=" is skipped, and the search goes on to later arguments.
        QTest::newRow("bare name is not a value") << QStringList{"--clone-user", "--clone-user=z"} << QString("z");
    }
    void argValue()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, value);
        QCOMPARE(kelm::argValue(args, QLatin1String("--clone-user")), value);
    }

    void parse_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("worker");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("svid");
        QTest::addColumn<int>("timeout");
        QTest::addColumn<bool>("hasPos");
        QTest::addColumn<QPoint>("pos");

        const QPoint none;
        // Without the worker flag, every field keeps its default, even when clone values are
        // given.
        QTest::newRow("not a worker ignores the rest")
            << QStringList{"--clone-user=a", "--clone-svid=1", "--clone-timeout=5"} << false << QString() << QString() << 300000 << false << none;
        // The worker flag is matched case-sensitively, so "--Clone-Worker" does not count.
        QTest::newRow("worker flag in another case")
            << QStringList{"--Clone-Worker", "--clone-user=a"} << false << QString() << QString() << 300000 << false << none;
        QTest::newRow("user trimmed and lowered")
            << QStringList{"--clone-worker", "--clone-user=  MiXed Name  ", "--clone-svid= 12 "} << true << QString("mixed name") << QString("12") << 300000 << false << none;
        QTest::newRow("first of two users")
            << QStringList{"--clone-worker", "--clone-user=First", "--clone-user=second"} << true << QString("first") << QString() << 300000 << false << none;
        QTest::newRow("timeout positive") << QStringList{"--clone-worker", "--clone-timeout=1500"} << true << QString() << QString() << 1500 << false << none;
        // Zero, negative and non-numeric timeouts all fall back to the 300000 default.
        QTest::newRow("timeout zero") << QStringList{"--clone-worker", "--clone-timeout=0"} << true << QString() << QString() << 300000 << false << none;
        QTest::newRow("timeout negative") << QStringList{"--clone-worker", "--clone-timeout=-4"} << true << QString() << QString() << 300000 << false << none;
        QTest::newRow("timeout not a number") << QStringList{"--clone-worker", "--clone-timeout=12s"} << true << QString() << QString() << 300000 << false << none;
        // Negative coordinates are allowed; any other count of parts, or a part that is not an
        // integer or is empty, leaves hasPosition false.
        QTest::newRow("pos two ints") << QStringList{"--clone-worker", "--clone-pos=10,-20"} << true << QString() << QString() << 300000 << true << QPoint(10, -20);
        QTest::newRow("pos one int") << QStringList{"--clone-worker", "--clone-pos=10"} << true << QString() << QString() << 300000 << false << none;
        QTest::newRow("pos three ints") << QStringList{"--clone-worker", "--clone-pos=1,2,3"} << true << QString() << QString() << 300000 << false << none;
        QTest::newRow("pos not an int") << QStringList{"--clone-worker", "--clone-pos=1,x"} << true << QString() << QString() << 300000 << false << none;
        QTest::newRow("pos empty part") << QStringList{"--clone-worker", "--clone-pos=,5"} << true << QString() << QString() << 300000 << false << none;
    }
    void parse()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, worker);
        QFETCH(QString, user);
        QFETCH(QString, svid);
        QFETCH(int, timeout);
        QFETCH(bool, hasPos);
        QFETCH(QPoint, pos);
        const kelm::CloneLaunchArgs a = kelm::parseCloneArgs(args);
        QCOMPARE(a.isWorker, worker);
        QCOMPARE(a.user, user);
        QCOMPARE(a.serverId, svid);
        QCOMPARE(a.timeoutMs, timeout);
        QCOMPARE(a.hasPosition, hasPos);
        QCOMPARE(a.position, pos);
    }
};

QTEST_GUILESS_MAIN(TestCloneArgs)
#include "test_cloneargs.moc"
