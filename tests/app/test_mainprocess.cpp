#include "../support/testutil.h"

#include <QtTest>

// KelmTool started as a real process.
class TestMainProcess : public QObject
{
    Q_OBJECT
    const QString program = kelmtest::binPath("KelmTool");

private slots:
    void cloneWorkerWithoutAccountExits6_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no user") << QStringList{"--clone-worker", "--clone-svid=3"};
        QTest::newRow("no server") << QStringList{"--clone-worker", "--clone-user=abc"};
        QTest::newRow("blank user") << QStringList{"--clone-worker", "--clone-user=   ", "--clone-svid=3"};
        QTest::newRow("blank server") << QStringList{"--clone-worker", "--clone-user=abc", "--clone-svid= "};
    }
    void cloneWorkerWithoutAccountExits6()
    {
        QFETCH(QStringList, args);
        const auto r = kelmtest::runProcess(program, args);
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 6);
        QVERIFY(!r.err.contains("[clone]"));
    }

    void accProbePrintsOneLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("block");
        QTest::addColumn<QString>("flags");
        QTest::newRow("main") << QStringList{"--acc-probe"} << QByteArray() << "chan-qt=BAT | env=";
        QTest::newRow("with clone worker")
            << QStringList{"--acc-probe", "--clone-worker"} << QByteArray("1") << "chan-qt=BAT | env=";
        QTest::newRow("blocking off")
            << QStringList{"--acc-probe"} << QByteArray("0") << "chan-qt=tat | env=";
    }
    void accProbePrintsOneLine()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, block);
        QFETCH(QString, flags);
        auto env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("KX_ACC_BLOCK"));
        if (!block.isNull())
            env.insert(QStringLiteral("KX_ACC_BLOCK"), QString::fromLatin1(block));
        const auto r = kelmtest::runProcess(program, args, 30000, env);
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out.count('\n'), 1);
        QVERIFY(r.out.endsWith('\n'));
        const QString line = QString::fromLocal8Bit(r.out);
        QVERIFY2(line.startsWith(QStringLiteral("accprobe: chan-ocx=tat ") + flags), qPrintable(line));
        const QString value = block.isNull() ? QStringLiteral("(chua dat)") : QString::fromLatin1(block);
        QVERIFY2(line.contains(QStringLiteral("| KX_ACC_BLOCK=") + value + QStringLiteral(" |")),
                 qPrintable(line));
    }
};

QTEST_GUILESS_MAIN(TestMainProcess)
#include "test_mainprocess.moc"
