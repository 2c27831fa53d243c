// The development run's wait for the updater (scripts/wait-updater.py): the
// updater KelmTool leaves running works on the run's screen and from its
// backend, so a Ctrl-C or a hang-up meanwhile must not end the wait that keeps
// them up, and the run says what that updater will do, read from the
// arguments KelmTool gave it. The updater is a copy of an idle program in a
// program folder, started with those arguments as KelmTool starts it (its
// path first, then the arguments), running until it is ended.
#include "../support/terminal.h"
#include "../support/testutil.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {

const QString kCloseTime =
    QStringLiteral("installs the update accepted on closing KelmTool, without a box, and ends on its own");

} // namespace

class TestUpdaterWait : public QObject
{
    Q_OBJECT

    // FOLDER, a program folder at 1.0.0, with its updater running with ARGS.
    static void startUpdater(const QTemporaryDir& folder, QProcess& updater, const QStringList& args)
    {
        QVERIFY(folder.isValid());
        QFile manifest(folder.filePath(QStringLiteral("manifest.json")));
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        manifest.write(R"({"fullVersion": "1.0.0"})");
        manifest.close();
        const QString updaterPath = folder.filePath(QStringLiteral("updater"));
        QVERIFY(QFile::copy(kelmtest::binPath("kelm_idle_program"), updaterPath));
        QVERIFY(QFile::setPermissions(updaterPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        updater.start(updaterPath, args);
        QVERIFY(updater.waitForStarted());
    }

    static QString waitingLine(const QProcess& updater, const QString& plan)
    {
        return QStringLiteral("KelmTool has ended; waiting for its updater (process %1) to end: it %2\n")
            .arg(updater.processId())
            .arg(plan);
    }

private slots:
    void saysWhatTheUpdaterDoesAndWaitsThroughCtrlCAndHangUp_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("plan");
        // As KelmTool starts it (net/selfupdate.cpp).
        QTest::newRow("close-time install")
            << QStringList{QStringLiteral("--wait-pid"), QStringLiteral("1")} << kCloseTime;
        QTest::newRow("menu install")
            << QStringList{QStringLiteral("--wait-pid"), QStringLiteral("1"), QStringLiteral("--proactive")}
            << QStringLiteral(
                   "installs the update chosen with \"Cập nhật\" in the menu, then shows "
                   "\"Cập nhật thành công!\" (or why it could not) and ends when OK is pressed there");
        QTest::newRow("download") << QStringList{QStringLiteral("--prefetch-only"),
                                                 QStringLiteral("--wait-pid"), QStringLiteral("1")}
                                  << QStringLiteral("only downloads the update, installs nothing and stops "
                                                    "on its own now that KelmTool has ended");
    }

    void saysWhatTheUpdaterDoesAndWaitsThroughCtrlCAndHangUp()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, plan);
        QTemporaryDir folder;
        QProcess updater;
        startUpdater(folder, updater, args);
        if (QTest::currentTestFailed())
            return;

        QProcess wait;
        wait.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral(KELM_SOURCE_DIR "/scripts/wait-updater.py"), folder.path()});
        QVERIFY(wait.waitForStarted());
        QString out;
        QString err;
        connect(&wait, &QProcess::readyReadStandardOutput, this,
                [&] { out += QString::fromUtf8(wait.readAllStandardOutput()); });
        connect(&wait, &QProcess::readyReadStandardError, this,
                [&] { err += QString::fromUtf8(wait.readAllStandardError()); });
        const auto report = [&] { return (out + err).toLocal8Bit(); };
        // Each wait ends early once the waiter has ended.
        const auto ended = [&] { return wait.state() == QProcess::NotRunning; };
        const QString waiting = waitingLine(updater, plan);
        QTRY_VERIFY2_WITH_TIMEOUT(out.contains(waiting) || ended(), report().constData(), 60000);
        QVERIFY2(out.contains(waiting), report().constData());

        // As an impatient user presses Ctrl-C twice, the connection dropping
        // in between.
        const auto kept = [&](const char* what) {
            return out.count(
                QStringLiteral("%1: the run keeps waiting, as stopping the screen and the backend now "
                               "would take them from the updater; process %2 %3\n")
                    .arg(QLatin1String(what))
                    .arg(updater.processId())
                    .arg(plan));
        };
        const struct
        {
            int signal;
            int ctrlCs;
            int hangUps;
        } presses[] = {{SIGINT, 1, 0}, {SIGHUP, 1, 1}, {SIGINT, 2, 1}};
        for (const auto& press : presses) {
            QCOMPARE(::kill(pid_t(wait.processId()), press.signal), 0);
            QTRY_VERIFY2_WITH_TIMEOUT(kept("Ctrl-C") + kept("hang-up") == press.ctrlCs + press.hangUps ||
                                          ended(),
                                      report().constData(), 60000);
            QVERIFY2(kept("Ctrl-C") == press.ctrlCs && kept("hang-up") == press.hangUps,
                     report().constData());
        }
        QCOMPARE(wait.state(), QProcess::Running);
        QCOMPARE(updater.state(), QProcess::Running);

        updater.terminate();
        QVERIFY(updater.waitForFinished());
        QTRY_VERIFY2_WITH_TIMEOUT(ended(), report().constData(), 60000);
        QVERIFY2(wait.exitStatus() == QProcess::NormalExit && wait.exitCode() == 0, report().constData());
        QVERIFY2(out.endsWith(QStringLiteral("program folder %1: version 1.0.0\n").arg(folder.path())),
                 report().constData());
        // Said once, though the wait went through several rounds of looking.
        QVERIFY2(out.count(waiting) == 1, report().constData());
        QVERIFY2(err.isEmpty(), report().constData());
    }

    // After a hang-up the terminal is gone and each line written there fails:
    // the wait goes on, and ends as usual, without a word on its error output.
    void goneTerminalLeavesTheWaitQuiet()
    {
        QTemporaryDir folder;
        QProcess updater;
        startUpdater(folder, updater, {QStringLiteral("--wait-pid"), QStringLiteral("1")});
        if (QTest::currentTestFailed())
            return;

        kelmtest::Terminal terminal;
        QVERIFY(terminal.isOpen());

        // The waiter opens the terminal itself: a child is never a session
        // leader, so the terminal does not become anyone's controlling one.
        QProcess wait;
        wait.start(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), QStringLiteral("exec \"$@\" >\"$0\""), terminal.name(),
                    QStringLiteral("/usr/bin/python3"),
                    QStringLiteral(KELM_SOURCE_DIR "/scripts/wait-updater.py"), folder.path()});
        QVERIFY(wait.waitForStarted());
        QString err;
        connect(&wait, &QProcess::readyReadStandardError, this,
                [&] { err += QString::fromUtf8(wait.readAllStandardError()); });
        const auto report = [&] { return terminal.shown() + err.toLocal8Bit(); };
        const auto ended = [&] { return wait.state() == QProcess::NotRunning; };
        // The terminal turns "\n" into "\r\n".
        const QByteArray waiting = waitingLine(updater, kCloseTime).trimmed().toUtf8();
        QTRY_VERIFY2_WITH_TIMEOUT(terminal.shown().contains(waiting) || ended(), report().constData(), 60000);
        QVERIFY2(terminal.shown().contains(waiting), report().constData());

        terminal.hangUp();
        QCOMPARE(::kill(pid_t(wait.processId()), SIGHUP), 0);
        QCOMPARE(::kill(pid_t(wait.processId()), SIGINT), 0);
        updater.terminate();
        QVERIFY(updater.waitForFinished());
        // Its last line, the folder's version, is written after the updater
        // has ended, to the gone terminal.
        QTRY_VERIFY2_WITH_TIMEOUT(ended(), report().constData(), 60000);
        QVERIFY2(wait.exitStatus() == QProcess::NormalExit && wait.exitCode() == 0, report().constData());
        QVERIFY2(err.isEmpty(), report().constData());
    }
};

QTEST_GUILESS_MAIN(TestUpdaterWait)
#include "test_updaterwait.moc"
