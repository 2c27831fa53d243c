#include "../support/kelmcryptotest.h"
#include "../support/testutil.h"
#include "../support/xdisplay.h"

#include <QDeadlineTimer>
#include <QStandardPaths>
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

    // Started by Qt's platform plug-ins and the desktop libraries they use.
    const QStringList platformThreads{"QXcbEventQueue", "QDBusConnection", "gmain", "gdbus", "dconf worker"};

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
    // thread reading it without Qt's lock, as the media set-up does. So the
    // start writes before it starts a thread of its own. The envwatch shim
    // reports each write with the threads alive then; only threads the
    // platform starts by itself may be among them.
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

    // With software GL forced, Qt writes the environment as it makes a native
    // window (its GLX code), the first time during the start. No thread of
    // ours may then read it without Qt's lock, so the media set-up on a pool
    // thread is over by then. The shim stops the media set-up at its first
    // read until a write begins, for at most a bound that fits the start up
    // to its first window, and holds each write until another thread reads.
    // (The log writer's reads: test_logenvironment.)
    void noUnlockedReadWhileFirstWindowWritesEnvironment()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty())
            QSKIP("Xvfb is missing (scripts/setup-deps.sh installs it)");
        kelmtest::XDisplay screen;
        QVERIFY(screen.start());
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), screen.name());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("QT_XCB_FORCE_SOFTWARE_OPENGL"), QStringLiteral("1"));
        env.insert(QStringLiteral("KELM_DEPLOYMENT_FILE"), m_deployment);
        preloadInto(env, kelmtest::binPath("libkelm_envwatch.so"));
        env.insert(QStringLiteral("KELM_ENVWATCH_HOLD_MS"), QStringLiteral("200"));
        env.insert(QStringLiteral("KELM_ENVWATCH_MEET"), QStringLiteral("GST_DEBUG_FILE"));
        env.insert(QStringLiteral("KELM_ENVWATCH_MEET_MS"), QStringLiteral("3000"));
        QProcess p;
        p.setProcessEnvironment(env);
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setReadChannel(QProcess::StandardError);
        p.start(program, QStringList());
        QVERIFY(p.waitForStarted(30000));
        // Qt sets the variable and unsets it again as the window is made.
        const QByteArray windowMade = "envwatch: unsetenv(LIBGL_ALWAYS_SOFTWARE)";
        QByteArray err;
        QDeadlineTimer deadline(60000);
        while (!err.contains(windowMade) && p.state() == QProcess::Running && !deadline.hasExpired()) {
            p.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            err += p.readAllStandardError();
        }
        p.terminate();
        QVERIFY(p.waitForFinished(30000));
        err += p.readAllStandardError();
        QVERIFY2(err.contains(windowMade), err.right(4000).constData());
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);

        const QByteArray by = ") by ";
        QStringList ours;
        for (const QByteArray& line : err.split('\n')) {
            const int at = line.indexOf(by);
            if (!line.startsWith("envwatch: ") || at < 0)
                continue;
            const QByteArray rest = line.mid(at + by.size());
            const QString thread = QString::fromUtf8(rest.left(rest.indexOf(" while ")));
            if (!platformThreads.contains(thread))
                ours << QString::fromUtf8(line);
        }
        QVERIFY2(ours.isEmpty(), qPrintable(ours.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestMainProcess)
#include "test_mainprocess.moc"
