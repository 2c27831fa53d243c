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
        QTest::newRow("main") << QStringList{"--acc-probe"};
        QTest::newRow("with clone worker") << QStringList{"--acc-probe", "--clone-worker"};
    }
    void accProbePrintsOneLine()
    {
        QFETCH(QStringList, args);
        const auto r = kelmtest::runProcess(program, args);
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out.count('\n'), 1);
        QVERIFY(r.out.endsWith('\n'));
    }
};

QTEST_GUILESS_MAIN(TestMainProcess)
#include "test_mainprocess.moc"
