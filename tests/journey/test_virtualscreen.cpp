// The virtual screen of the development run (scripts/virtual-screen.sh, as
// run.sh and readme-shots.sh start it) starts every time and takes every
// client that connects once it is up. It is started again and again with
// everything on it held to one core, where the server and its clients take
// turns as on a busy machine, and each time a burst of clients connects at
// once, each trying once. A window manager or a tray that fails to start is
// named at once, not after the minute a slow start is given. Stopping it ends
// everything it started, a client that does not end on SIGTERM included, also
// in a shell that stops at the first failing command (readme-shots.sh), and
// stop_process (scripts/stop-process.sh) kills only what is still there 5 s
// after SIGTERM. How long the scripts waited is read from the sleeps they ran
// (a stand-in for sleep in PATH logs each), not from the clock of a machine
// that may be busy.
#include "../support/testutil.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sched.h>

namespace {

// $1: the screen's folder. The burst comes as soon as the server is up,
// before the window manager and the tray hold a connection for good. Prints
// how many of its clients failed.
const char* const kStartScreen = R"SH(
source "$KELM_SOURCE_DIR/scripts/virtual-screen.sh"
trap virtual_screen_stop EXIT
failed() {
  tail -n 5 "$1"/*.log >&2
  exit 3
}
virtual_screen_server "$1" 800x600 || failed "$1"
clients=()
for _ in $(seq 8); do
  xdpyinfo >/dev/null 2>>"$1/clients.err" &
  clients+=($!)
done
lost=0
for c in "${clients[@]}"; do wait "$c" || lost=$((lost + 1)); done
echo "clients failed: $lost"
cat "$1/clients.err" >&2
virtual_screen_desktop "$1" || failed "$1"
)SH";

// $1: the screen's folder. A client of the screen that ignores SIGTERM, as
// x11vnc caught on its way out, stands first in line to be stopped. Prints
// its process id, then every process of the screen still there once
// virtual_screen_stop has returned.
const char* const kStopScreen = R"SH(
source "$KELM_SOURCE_DIR/scripts/virtual-screen.sh"
virtual_screen_start "$1" 800x600 || exit 3
(
  trap '' TERM
  exec sleep 3600
) &
virtual_screen_pids=($! "${virtual_screen_pids[@]}")
virtual_screen_wait '[ "$(cat /proc/${virtual_screen_pids[0]}/comm)" = sleep ]' "the stand-in" /dev/null || exit 3
echo "stand-in: ${virtual_screen_pids[0]}"
started=("${virtual_screen_pids[@]}")
virtual_screen_stop
for p in "${started[@]}"; do
  kill -0 "$p" 2>/dev/null && echo "left running: $p"
done
echo "stopped ${#started[@]}"
)SH";

// $1: a folder; $2: the stand-in's commands, run in a subshell; $3: its
// name once ready; $4: a folder of stand-ins that log each call to
// $KELM_CALLS. The stand-in is stopped with only the stop's calls logged.
const char* const kStopProcess = R"SH(
source "$KELM_SOURCE_DIR/scripts/stop-process.sh"
(eval "$2") &
p=$!
for _ in $(seq 600); do
  [ -e "$1/ready" ] && [ "$(cat /proc/$p/comm)" = "$3" ] && break
  sleep 0.1
done
[ -e "$1/ready" ] && [ "$(cat /proc/$p/comm)" = "$3" ] || exit 3
echo "stand-in: $p"
PATH="$4:$PATH"
stop_process "$p"
kill -0 "$p" 2>/dev/null && echo "left running: $p"
echo "stopped"
)SH";

// $1: the screen's folder; $2: a folder of stand-ins, first in PATH once the
// server is up.
const char* const kStartDesktop = R"SH(
source "$KELM_SOURCE_DIR/scripts/virtual-screen.sh"
trap virtual_screen_stop EXIT
virtual_screen_server "$1" 800x600 || exit 3
PATH="$2:$PATH"
if virtual_screen_desktop "$1"; then echo "desktop: started"; else echo "desktop: failed"; fi
)SH";

// $1: the screen's folder. As readme-shots.sh starts and stops the screen.
const char* const kStrictStartAndStop = R"SH(
set -euo pipefail
source "$KELM_SOURCE_DIR/scripts/virtual-screen.sh"
virtual_screen_start "$1" 800x600
echo "started: ${virtual_screen_pids[*]}"
virtual_screen_stop
echo "went on"
)SH";

// The whole wait for a part of the screen to start in virtual-screen.sh.
constexpr int kScreenWaitMs = 60000;
// How long stop_process waits after SIGTERM before it kills.
constexpr int kStopGraceMs = 5000;

// A script in DIR named NAME that logs its call to $KELM_CALLS and runs the
// real NAME.
bool addLoggingStandIn(const QString& dir, const QString& name)
{
    const QString real = QStandardPaths::findExecutable(name);
    return !real.isEmpty() &&
           kelmtest::writeScript(
               dir + QLatin1Char('/') + name,
               QStringLiteral("echo \"%1 $*\" >>\"$KELM_CALLS\"\nexec %2 \"$@\"\n").arg(name, real));
}

// A script in DIR named NAME that fails as it starts.
bool addFailingStandIn(const QString& dir, const QString& name)
{
    return kelmtest::writeScript(
        dir + QLatin1Char('/') + name,
        QStringLiteral("echo \"%1 stand-in: cannot start\" >&2\nexit 1\n").arg(name));
}

// The milliseconds slept after each call of the log that was no sleep, by
// that call's program (an entry for each program called): a wait's sleeps
// follow the test it runs each round.
QMap<QString, int> sleptAfter(const QString& log)
{
    QFile f(log);
    QMap<QString, int> slept;
    if (!f.open(QIODevice::ReadOnly))
        return slept;
    QString last;
    for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList words = line.split(QLatin1Char(' '));
        if (words.first() == QLatin1String("sleep"))
            slept[last] += qRound(words.value(1).toDouble() * 1000);
        else
            slept[last = words.first()] += 0;
    }
    return slept;
}

// Whether PID is a process that has not ended.
bool running(const QString& pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    return close > 0 && !QByteArray("ZX").contains(line.mid(close + 2, 1));
}

// Ends what still runs of PIDS, and any process whose command line names
// DIR (the server and the window manager name their files there, whether or
// not a list kept them), and returns their ids.
QStringList endLeftovers(const QStringList& pids, const QString& dir)
{
    QStringList left;
    const QByteArray name = QFile::encodeName(dir);
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if ((pids.contains(pid) || (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(name))) &&
            running(pid)) {
            left << pid;
            ::kill(pid.toInt(), SIGTERM);
        }
    }
    return left;
}

QProcessEnvironment scriptEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KELM_SOURCE_DIR"), QStringLiteral(KELM_SOURCE_DIR));
    return env;
}

// The last core this process may run on.
int oneCore()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return 0;
    for (int cpu = CPU_SETSIZE - 1; cpu > 0; --cpu) {
        if (CPU_ISSET(cpu, &set))
            return cpu;
    }
    return 0;
}

} // namespace

class TestVirtualScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        for (const char* tool :
             {"Xvfb", "xauth", "blackbox", "trayer", "xdpyinfo", "xprop", "xwininfo", "taskset"})
            QVERIFY2(
                !QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(),
                qPrintable(QStringLiteral("%1 is missing (scripts/setup-deps.sh installs it)").arg(tool)));
    }

    void startsAndTakesEveryClientOnOneCore()
    {
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QProcessEnvironment env = scriptEnvironment();
        const QString core = QString::number(oneCore());
        for (int round = 1; round <= 8; ++round) {
            const QString dir = work.filePath(QStringLiteral("screen%1").arg(round));
            const auto r = kelmtest::runProcess(QStringLiteral("taskset"),
                                                {QStringLiteral("-c"), core, QStringLiteral("bash"),
                                                 QStringLiteral("-c"), QLatin1String(kStartScreen),
                                                 QStringLiteral("bash"), dir},
                                                300000, env);
            const QString report = QStringLiteral("round %1, exit %2:\n%3%4")
                                       .arg(round)
                                       .arg(r.exitCode)
                                       .arg(QString::fromLocal8Bit(r.out), QString::fromLocal8Bit(r.err));
            QVERIFY2(r.finished, qPrintable(report));
            QVERIFY2(r.exitCode == 0, qPrintable(report));
            QVERIFY2(r.out.contains("clients failed: 0\n"), qPrintable(report));
        }
    }

    void stopProcess_data()
    {
        QTest::addColumn<QString>("standIn");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("killed");
        QTest::addColumn<bool>("handled");
        QTest::newRow("ends at once on SIGTERM") << QStringLiteral(": >\"$1/ready\"; exec sleep 3600")
                                                 << QStringLiteral("sleep") << false << false;
        // Its handler leaves a mark as it ends: a SIGKILL would leave none.
        QTest::newRow("ends 1.5 s after SIGTERM")
            << QStringLiteral("exec python3 -c 'import signal, sys, time\n"
                              "def end(*_):\n"
                              "    time.sleep(1.5)\n"
                              "    open(sys.argv[1] + \"/handled\", \"w\").close()\n"
                              "    sys.exit(42)\n"
                              "signal.signal(signal.SIGTERM, end)\n"
                              "open(sys.argv[1] + \"/ready\", \"w\").close()\n"
                              "while True:\n"
                              "    time.sleep(3600)' \"$1\"")
            << QStringLiteral("python3") << false << true;
        QTest::newRow("ignores SIGTERM") << QStringLiteral("trap '' TERM; : >\"$1/ready\"; exec sleep 3600")
                                         << QStringLiteral("sleep") << true << false;
    }

    // A process is killed only when it is still there once the stop has
    // waited its 5 s, and the stop returns once it has ended.
    void stopProcess()
    {
        QFETCH(QString, standIn);
        QFETCH(QString, name);
        QFETCH(bool, killed);
        QFETCH(bool, handled);
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString bin = work.filePath(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(bin));
        QVERIFY(addLoggingStandIn(bin, QStringLiteral("sleep")));
        const QString calls = work.filePath(QStringLiteral("calls"));
        QProcessEnvironment env = scriptEnvironment();
        env.insert(QStringLiteral("KELM_CALLS"), calls);
        // The limit only catches a stop that hangs.
        const auto r = kelmtest::runProcess(QStringLiteral("bash"),
                                            {QStringLiteral("-c"), QLatin1String(kStopProcess),
                                             QStringLiteral("bash"), work.path(), standIn, name, bin},
                                            240000, env);
        const QString out = QString::fromLocal8Bit(r.out);
        const int slept = sleptAfter(calls).value(QString());
        const QString report = QStringLiteral("exit %1, slept %2 ms in the stop:\n%3%4")
                                   .arg(r.exitCode)
                                   .arg(slept)
                                   .arg(out, QString::fromLocal8Bit(r.err));
        QVERIFY2(r.finished && r.exitCode == 0, qPrintable(report));
        QVERIFY2(out.endsWith(QLatin1String("stopped\n")), qPrintable(report));
        QVERIFY2(!out.contains(QLatin1String("left running")), qPrintable(report));
        const QString pid =
            QRegularExpression(QStringLiteral("^stand-in: (\\d+)$"), QRegularExpression::MultilineOption)
                .match(out)
                .captured(1);
        QVERIFY2(!pid.isEmpty(), qPrintable(report));
        const QString killedLine =
            QStringLiteral("%1 (process %2) had not ended 5 s after SIGTERM: killed it\n").arg(name, pid);
        QVERIFY2(out.contains(killedLine) == killed, qPrintable(report));
        QVERIFY2(!out.contains(QLatin1String("killed it")) || killed, qPrintable(report));
        QVERIFY2(QFile::exists(work.filePath(QStringLiteral("handled"))) == handled, qPrintable(report));
        // By the stop's own clock: a process that ends is taken before the
        // time to kill it comes, one that does not is killed when it comes.
        if (killed)
            QVERIFY2(slept == kStopGraceMs, qPrintable(report));
        else
            QVERIFY2(slept < kStopGraceMs, qPrintable(report));
    }

    // A shell that stops at its first failing command stops the whole screen
    // and goes on, whatever status each part ended with.
    void stopsEverythingInAStrictShell()
    {
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const auto r = kelmtest::runProcess(QStringLiteral("bash"),
                                            {QStringLiteral("-c"), QLatin1String(kStrictStartAndStop),
                                             QStringLiteral("bash"), work.filePath(QStringLiteral("screen"))},
                                            240000, scriptEnvironment());
        const QString out = QString::fromLocal8Bit(r.out);
        const QStringList started =
            QRegularExpression(QStringLiteral("^started: ([\\d ]+)$"), QRegularExpression::MultilineOption)
                .match(out)
                .captured(1)
                .split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QStringList left = endLeftovers(started, work.path());
        const QString report = QStringLiteral("exit %1, left running: %2\n%3%4")
                                   .arg(r.exitCode)
                                   .arg(left.join(QLatin1Char(' ')), out, QString::fromLocal8Bit(r.err));
        QVERIFY2(r.finished, qPrintable(report));
        // The tray, the window manager and the server.
        QVERIFY2(started.size() == 3, qPrintable(report));
        QVERIFY2(left.isEmpty(), qPrintable(report));
        QVERIFY2(r.exitCode == 0 && out.endsWith(QLatin1String("went on\n")), qPrintable(report));
    }

    void namesAPartThatFailsToStartAtOnce_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("part");
        // What the wait for that part runs each round.
        QTest::addColumn<QString>("test");
        QTest::newRow("window manager")
            << QStringLiteral("blackbox") << QStringLiteral("the window manager") << QStringLiteral("xprop");
        QTest::newRow("tray") << QStringLiteral("trayer") << QStringLiteral("the tray")
                              << QStringLiteral("xwininfo");
    }

    // The wait for a part gives up once that part has ended, not when its
    // minute has run out.
    void namesAPartThatFailsToStartAtOnce()
    {
        QFETCH(QString, program);
        QFETCH(QString, part);
        QFETCH(QString, test);
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QString bin = work.filePath(QStringLiteral("bin"));
        QVERIFY(QDir().mkpath(bin));
        QVERIFY(addFailingStandIn(bin, program));
        for (const char* logged : {"sleep", "xprop", "xwininfo"})
            QVERIFY(addLoggingStandIn(bin, QLatin1String(logged)));
        const QString calls = work.filePath(QStringLiteral("calls"));
        QProcessEnvironment env = scriptEnvironment();
        env.insert(QStringLiteral("KELM_CALLS"), calls);
        const QString dir = work.filePath(QStringLiteral("screen"));
        // The limit only catches a start that hangs.
        const auto r = kelmtest::runProcess(
            QStringLiteral("bash"),
            {QStringLiteral("-c"), QLatin1String(kStartDesktop), QStringLiteral("bash"), dir, bin}, 240000,
            env);
        const QStringList left = endLeftovers({}, work.path());
        const QString out = QString::fromLocal8Bit(r.out);
        const QString err = QString::fromLocal8Bit(r.err);
        const QMap<QString, int> slept = sleptAfter(calls);
        const QString report = QStringLiteral("exit %1, slept %2 ms in the wait, left running: %3\n%4%5")
                                   .arg(r.exitCode)
                                   .arg(slept.value(test))
                                   .arg(left.join(QLatin1Char(' ')), out, err);
        QVERIFY2(r.finished && r.exitCode == 0, qPrintable(report));
        QVERIFY2(out == QLatin1String("desktop: failed\n"), qPrintable(report));
        const QString log = QStringLiteral("%1/%2.log").arg(dir, program);
        QVERIFY2(err == QStringLiteral("%1 did not start (its log: %2)\n").arg(part, log),
                 qPrintable(report));
        QFile logFile(log);
        QVERIFY(logFile.open(QIODevice::ReadOnly));
        QCOMPARE(logFile.readAll(), QStringLiteral("%1 stand-in: cannot start\n").arg(program).toUtf8());
        // The wait ran its test, and gave up before its time ran out.
        QVERIFY2(slept.contains(test), qPrintable(report));
        QVERIFY2(slept.value(test) < kScreenWaitMs, qPrintable(report));
        QVERIFY2(left.isEmpty(), qPrintable(report));
    }

    void stopEndsAClientThatIgnoresSigterm()
    {
        QTemporaryDir work;
        QVERIFY(work.isValid());
        const QProcessEnvironment env = scriptEnvironment();
        // The limit only catches a stop that hangs.
        const auto r = kelmtest::runProcess(QStringLiteral("bash"),
                                            {QStringLiteral("-c"), QLatin1String(kStopScreen),
                                             QStringLiteral("bash"), work.filePath(QStringLiteral("screen"))},
                                            240000, env);
        const QString out = QString::fromLocal8Bit(r.out);
        const QString report =
            QStringLiteral("exit %1:\n%2%3").arg(r.exitCode).arg(out, QString::fromLocal8Bit(r.err));
        QVERIFY2(r.finished, qPrintable(report));
        QVERIFY2(r.exitCode == 0, qPrintable(report));
        // The stand-in, the tray, the window manager and the server.
        QVERIFY2(out.contains(QLatin1String("stopped 4\n")), qPrintable(report));
        QVERIFY2(!out.contains(QLatin1String("left running")), qPrintable(report));
        const QRegularExpression standIn(QStringLiteral("^stand-in: (\\d+)$"),
                                         QRegularExpression::MultilineOption);
        const QString pid = standIn.match(out).captured(1);
        QVERIFY2(!pid.isEmpty(), qPrintable(report));
        QVERIFY2(
            out.contains(
                QStringLiteral("sleep (process %1) had not ended 5 s after SIGTERM: killed it\n").arg(pid)),
            qPrintable(report));
    }
};

QTEST_GUILESS_MAIN(TestVirtualScreen)
#include "test_virtualscreen.moc"
