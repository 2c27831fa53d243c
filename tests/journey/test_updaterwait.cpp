// The development run's wait for the updater (scripts/wait-updater.py): the
// updater KelmTool leaves running works on the run's screen and from its
// backend, so a Ctrl-C or a hang-up meanwhile must not end the wait that keeps
// them up, and the run says what that updater will do, read from the
// arguments KelmTool gave it. The updater is a copy of an idle program in a
// program folder, started with those arguments as KelmTool starts it (its
// path first, then the arguments), running until it is ended. A copy of
// KelmTool on its way to start the updater runs beside it for a moment, or
// becomes it: the wait waits for it too, but it is no updater.
#include "../support/terminal.h"
#include "../support/testutil.h"

#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

const QString kCloseTime =
    QStringLiteral("installs the update accepted on closing KelmTool, without a box, and ends on its own");

const QString kDownload = QStringLiteral(
    "only downloads the update, installs nothing and stops on its own now that KelmTool has ended");

QString keptLine(const char* what, qint64 pid, const QString& plan)
{
    return QStringLiteral("%1: the run keeps waiting, as stopping the screen and the backend now would take "
                          "them from the updater; process %2 %3\n")
        .arg(QLatin1String(what))
        .arg(pid)
        .arg(plan);
}

// What a Ctrl-C gets while only the folder's KelmTool runs.
QString keptForKelmTool(qint64 pid)
{
    return QStringLiteral(
               "Ctrl-C: the run keeps waiting for the program folder's KelmTool (process %1) to end\n")
        .arg(pid);
}

// wait-updater.py on a folder, with what it has printed so far.
struct Waiter
{
    // Before the process: ending it as it is destroyed reads what it wrote.
    QString out;
    QString err;
    QProcess process;

    void start(const QString& folder)
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                         [this] { out += QString::fromUtf8(process.readAllStandardOutput()); });
        QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                         [this] { err += QString::fromUtf8(process.readAllStandardError()); });
        process.start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral(KELM_SOURCE_DIR "/scripts/wait-updater.py"), folder});
    }
    bool ended() const { return process.state() == QProcess::NotRunning; }
    // Its handlers are set, the hang-up's last: a Ctrl-C before would end it.
    bool listens() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("SigCgt:"))
                return line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ULL << (SIGHUP - 1));
        }
        return false;
    }
    int ctrlCs() const { return out.count(QStringLiteral("Ctrl-C: the run keeps waiting")); }
    QByteArray report() const { return (out + err).toLocal8Bit(); }
};

} // namespace

class TestUpdaterWait : public QObject
{
    Q_OBJECT

    // FOLDER as a program folder at 1.0.0.
    static void makeFolder(const QTemporaryDir& folder)
    {
        QVERIFY(folder.isValid());
        QFile manifest(folder.filePath(QStringLiteral("manifest.json")));
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        manifest.write(R"({"fullVersion": "1.0.0"})");
    }

    // A copy of PROGRAM in FOLDER named NAME.
    static void addProgram(const QTemporaryDir& folder, const QString& program, const QString& name)
    {
        const QString path = folder.filePath(name);
        QVERIFY2(QFile::copy(program, path), qPrintable(program));
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    // FOLDER, a program folder at 1.0.0, with its updater running with ARGS.
    static void startUpdater(const QTemporaryDir& folder, QProcess& updater, const QStringList& args)
    {
        makeFolder(folder);
        addProgram(folder, kelmtest::binPath("kelm_idle_program"), QStringLiteral("updater"));
        if (QTest::currentTestFailed())
            return;
        updater.start(folder.filePath(QStringLiteral("updater")), args);
        QVERIFY(updater.waitForStarted());
    }

    // A Ctrl-C, and the waiter's answer.
    static void pressCtrlC(Waiter& wait)
    {
        const int before = wait.ctrlCs();
        QCOMPARE(::kill(pid_t(wait.process.processId()), SIGINT), 0);
        QTRY_VERIFY2_WITH_TIMEOUT(wait.ctrlCs() > before || wait.ended(), wait.report().constData(), 60000);
        QVERIFY2(wait.ctrlCs() == before + 1, wait.report().constData());
    }

    // Its last line, once the programs of its folder have ended.
    static void waitForEnd(Waiter& wait, const QTemporaryDir& folder)
    {
        QTRY_VERIFY2_WITH_TIMEOUT(wait.ended(), wait.report().constData(), 60000);
        QVERIFY2(wait.process.exitStatus() == QProcess::NormalExit && wait.process.exitCode() == 0,
                 wait.report().constData());
        QVERIFY2(wait.out.endsWith(QStringLiteral("program folder %1: version 1.0.0\n").arg(folder.path())),
                 wait.report().constData());
        QVERIFY2(wait.err.isEmpty(), wait.report().constData());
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
                                  << kDownload;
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

        Waiter wait;
        wait.start(folder.path());
        QVERIFY(wait.process.waitForStarted());
        const QString waiting = waitingLine(updater, plan);
        QTRY_VERIFY2_WITH_TIMEOUT(wait.out.contains(waiting) || wait.ended(), wait.report().constData(),
                                  60000);
        QVERIFY2(wait.out.contains(waiting), wait.report().constData());

        // As an impatient user presses Ctrl-C twice, the connection dropping
        // in between.
        const auto kept = [&](const char* what) {
            return wait.out.count(keptLine(what, updater.processId(), plan));
        };
        const struct
        {
            int signal;
            int ctrlCs;
            int hangUps;
        } presses[] = {{SIGINT, 1, 0}, {SIGHUP, 1, 1}, {SIGINT, 2, 1}};
        for (const auto& press : presses) {
            QCOMPARE(::kill(pid_t(wait.process.processId()), press.signal), 0);
            // Each wait ends early once the waiter has ended.
            QTRY_VERIFY2_WITH_TIMEOUT(kept("Ctrl-C") + kept("hang-up") == press.ctrlCs + press.hangUps ||
                                          wait.ended(),
                                      wait.report().constData(), 60000);
            QVERIFY2(kept("Ctrl-C") == press.ctrlCs && kept("hang-up") == press.hangUps,
                     wait.report().constData());
        }
        QCOMPARE(wait.process.state(), QProcess::Running);
        QCOMPARE(updater.state(), QProcess::Running);

        updater.terminate();
        QVERIFY(updater.waitForFinished());
        waitForEnd(wait, folder);
        // Said once, though the wait went through several rounds of looking.
        QVERIFY2(wait.out.count(waiting) == 1, wait.report().constData());
    }

    // The copy of KelmTool ends after the updater: the wait goes on until it
    // has ended too, and the updater's line is said for the updater alone.
    void waitsForKelmToolsCopyButSaysOnlyTheUpdatersLine()
    {
        QTemporaryDir folder;
        QProcess updater;
        startUpdater(folder, updater, {QStringLiteral("--wait-pid"), QStringLiteral("1")});
        addProgram(folder, kelmtest::binPath("kelm_idle_program"), QStringLiteral("KelmTool"));
        if (QTest::currentTestFailed())
            return;
        QProcess kelmTool;
        kelmTool.start(folder.filePath(QStringLiteral("KelmTool")), QStringList());
        QVERIFY(kelmTool.waitForStarted());

        Waiter wait;
        wait.start(folder.path());
        QVERIFY(wait.process.waitForStarted());
        const QString waiting = waitingLine(updater, kCloseTime);
        QTRY_VERIFY2_WITH_TIMEOUT(wait.out.contains(waiting) || wait.ended(), wait.report().constData(),
                                  60000);
        // The answer comes after every line of the look that found both.
        pressCtrlC(wait);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(wait.out == waiting + keptLine("Ctrl-C", updater.processId(), kCloseTime),
                 wait.report().constData());

        updater.closeWriteChannel();
        QVERIFY(updater.waitForFinished());
        // A Ctrl-C that comes between a look that still found the updater and
        // the waiter's answer is answered with what that look found; the next
        // look cannot find it.
        for (int press = 0; press < 2 && !wait.out.endsWith(keptForKelmTool(kelmTool.processId())); ++press) {
            pressCtrlC(wait);
            if (QTest::currentTestFailed())
                return;
        }
        QVERIFY2(wait.out.endsWith(keptForKelmTool(kelmTool.processId())), wait.report().constData());

        kelmTool.closeWriteChannel();
        QVERIFY(kelmTool.waitForFinished());
        waitForEnd(wait, folder);
        QVERIFY2(wait.out.count(QStringLiteral("waiting for its updater")) == 1, wait.report().constData());
    }

    // KelmTool starts its updater from a copy of itself, which becomes the
    // updater under the same process id.
    void saysTheUpdatersLineOnceKelmToolsCopyBecomesIt()
    {
        QTemporaryDir folder;
        makeFolder(folder);
        const QString shell = QStandardPaths::findExecutable(QStringLiteral("bash"));
        QVERIFY(!shell.isEmpty());
        addProgram(folder, shell, QStringLiteral("KelmTool"));
        addProgram(folder, kelmtest::binPath("kelm_idle_program"), QStringLiteral("updater"));
        if (QTest::currentTestFailed())
            return;
        // The updater's arguments come on its input, so the copy of KelmTool
        // holds none of them.
        QProcess kelmTool;
        kelmTool.start(folder.filePath(QStringLiteral("KelmTool")),
                       {QStringLiteral("-c"), QStringLiteral("read -r args && exec \"$0\" $args"),
                        folder.filePath(QStringLiteral("updater"))});
        QVERIFY(kelmTool.waitForStarted());

        Waiter wait;
        wait.start(folder.path());
        QVERIFY(wait.process.waitForStarted());
        QTRY_VERIFY2_WITH_TIMEOUT(wait.listens() || wait.ended(), wait.report().constData(), 60000);
        pressCtrlC(wait);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(wait.out == keptForKelmTool(kelmTool.processId()), wait.report().constData());

        kelmTool.write("--prefetch-only --wait-pid 1\n");
        const QString waiting =
            QStringLiteral("KelmTool has ended; waiting for its updater (process %1) to end: it %2\n")
                .arg(kelmTool.processId())
                .arg(kDownload);
        QTRY_VERIFY2_WITH_TIMEOUT(wait.out.contains(waiting) || wait.ended(), wait.report().constData(),
                                  60000);
        QVERIFY2(wait.out == keptForKelmTool(kelmTool.processId()) + waiting, wait.report().constData());

        kelmTool.closeWriteChannel();
        QVERIFY(kelmTool.waitForFinished());
        waitForEnd(wait, folder);
    }

    // An update may carry a new updater, put in place of the file the
    // running one was started from: that one is still the updater.
    void anUpdaterWhoseFileWasReplacedIsStillTheUpdater()
    {
        QTemporaryDir folder;
        QProcess updater;
        startUpdater(folder, updater, {QStringLiteral("--wait-pid"), QStringLiteral("1")});
        addProgram(folder, kelmtest::binPath("kelm_idle_program"), QStringLiteral("updater.new"));
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(::rename(qPrintable(folder.filePath(QStringLiteral("updater.new"))),
                          qPrintable(folder.filePath(QStringLiteral("updater")))),
                 0);

        Waiter wait;
        wait.start(folder.path());
        QVERIFY(wait.process.waitForStarted());
        QTRY_VERIFY2_WITH_TIMEOUT(wait.listens() || wait.ended(), wait.report().constData(), 60000);
        pressCtrlC(wait);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(wait.out ==
                     waitingLine(updater, kCloseTime) + keptLine("Ctrl-C", updater.processId(), kCloseTime),
                 wait.report().constData());

        updater.closeWriteChannel();
        QVERIFY(updater.waitForFinished());
        waitForEnd(wait, folder);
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

        // Before the waiter: ending it as it is destroyed reads what it wrote.
        QString err;
        // The waiter opens the terminal itself: a child is never a session
        // leader, so the terminal does not become anyone's controlling one.
        QProcess wait;
        wait.start(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), QStringLiteral("exec \"$@\" >\"$0\""), terminal.name(),
                    QStringLiteral("/usr/bin/python3"),
                    QStringLiteral(KELM_SOURCE_DIR "/scripts/wait-updater.py"), folder.path()});
        QVERIFY(wait.waitForStarted());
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
