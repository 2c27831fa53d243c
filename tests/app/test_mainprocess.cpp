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

    // The start checks that the threads it will start get a signal stack, and
    // says so loudly only when they do not: a normal start logs no critical
    // line. The probe start runs the same steps up to and past the check.
    void signalStackCheckAtStart_data()
    {
        QTest::addColumn<QString>("preload");
        QTest::addColumn<bool>("warned");
        QTest::newRow("normal start") << QString() << false;
        // libc's pthread_create found before ours: no thread gets a stack.
        QTest::newRow("libc first") << QStringLiteral("libc.so.6") << true;
    }
    void signalStackCheckAtStart()
    {
        QFETCH(QString, preload);
        QFETCH(bool, warned);
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QStringLiteral("%{type}: %{message}"));
        if (!preload.isEmpty()) {
            env.insert(QStringLiteral("LD_PRELOAD"), preload);
            // The sanitizer's runtime then no longer comes first, which it
            // refuses unless told it may.
            if (env.contains(QStringLiteral("ASAN_OPTIONS")))
                env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) +
                                                               QStringLiteral(":verify_asan_link_order=0"));
        }
        const auto r = kelmtest::runProcess(program, {"--acc-probe"}, 30000, env);
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 0);
        QStringList critical;
        for (const QByteArray& line : r.err.split('\n')) {
            if (line.startsWith("critical: "))
                critical << QString::fromUtf8(line);
        }
        if (warned) {
            QCOMPARE(critical.size(), 1);
            QVERIFY2(critical[0].startsWith(
                         QStringLiteral("critical: [crash] pthread_create KHONG di qua kelm_win32")),
                     qPrintable(critical[0]));
        } else {
            QVERIFY2(critical.isEmpty(), qPrintable(critical.join(QLatin1Char('\n'))));
        }
    }
};

QTEST_GUILESS_MAIN(TestMainProcess)
#include "test_mainprocess.moc"
