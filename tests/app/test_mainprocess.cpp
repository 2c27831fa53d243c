#include "../support/kelmcryptotest.h"
#include "../support/testutil.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

// KelmTool started as a real process.
class TestMainProcess : public QObject
{
    Q_OBJECT
    const QString program = kelmtest::binPath("KelmTool");
    QTemporaryDir m_dir;
    // Settings with a log key, as a user's: the start then writes a log file
    // through its writer thread.
    QString m_deployment;

    static void preloadInto(QProcessEnvironment& env, const QString& library)
    {
        env.insert(QStringLiteral("LD_PRELOAD"), library);
        // The sanitizer's runtime then no longer comes first, which it
        // refuses unless told it may.
        if (env.contains(QStringLiteral("ASAN_OPTIONS")))
            env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) +
                                                           QStringLiteral(":verify_asan_link_order=0"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const kelmtest::KeyPair logKey = kelmtest::generateKeyPair(m_dir.path());
        QVERIFY(logKey.isValid());
        m_deployment = m_dir.filePath(QStringLiteral("deployment.json"));
        QVERIFY(
            kelmtest::useDeployment(kelmtest::testDeployment(QByteArray(), logKey.publicPem), m_deployment));
    }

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
        if (!preload.isEmpty())
            preloadInto(env, preload);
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

    // A write to the environment may move it and free the old array under a
    // thread reading it: the log writer reads TZ for every line. So the start
    // writes before it starts a thread of its own. The envwatch shim reports
    // each write with the threads alive then; only threads the platform starts
    // by itself may be among them.
    void environmentWrittenBeforeOurThreads_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QStringList>("written");
        QTest::addColumn<bool>("logWriter");
        QTest::newRow("main") << QStringList{"--acc-probe"}
                              << QStringList{"QTWEBKIT_PLUGIN_PATH", "KX_LOG_SESSION"} << true;
        // Logs through its parent: no writer thread.
        QTest::newRow("clone worker")
            << QStringList{"--acc-probe", "--clone-worker"} << QStringList{"QTWEBKIT_PLUGIN_PATH"} << false;
    }
    void environmentWrittenBeforeOurThreads()
    {
        QFETCH(QStringList, args);
        QFETCH(QStringList, written);
        QFETCH(bool, logWriter);
        // Started by Qt's platform plug-ins and the desktop libraries they use.
        const QStringList platformThreads{"QXcbEventQueue", "QDBusConnection", "gmain", "gdbus",
                                          "dconf worker"};
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KELM_DEPLOYMENT_FILE"), m_deployment);
        preloadInto(env, kelmtest::binPath("libkelm_envwatch.so"));
        const auto r = kelmtest::runProcess(program, args, 30000, env);
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 0);
        // The log file opened, so its writer thread ran beside the start.
        QCOMPARE(r.err.contains("[log] ghi vao "), logWriter);

        const QByteArray tag = "envwatch: ";
        const QByteArray threadsRun = ") while threads run: ";
        QStringList seen;
        QStringList ours;
        for (const QByteArray& line : r.err.split('\n')) {
            if (!line.startsWith(tag))
                continue;
            const QString text = QString::fromUtf8(line);
            seen << text;
            const int at = line.indexOf(threadsRun);
            if (at < 0)
                continue;
            const QString threads = QString::fromUtf8(line.mid(at + threadsRun.size()));
            for (const QString& name : threads.split(QStringLiteral(", "))) {
                if (!platformThreads.contains(name)) {
                    ours << text;
                    break;
                }
            }
        }
        // The shim saw the writes the start makes, so it was in place.
        for (const QString& name : written) {
            const QString call = QStringLiteral("envwatch: setenv(") + name + QLatin1Char(')');
            QVERIFY2(
                std::any_of(seen.cbegin(), seen.cend(), [&](const QString& l) { return l.startsWith(call); }),
                qPrintable(name + QStringLiteral(" not seen written:\n") + seen.join(QLatin1Char('\n'))));
        }
        QVERIFY2(ours.isEmpty(), qPrintable(ours.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestMainProcess)
#include "test_mainprocess.moc"
