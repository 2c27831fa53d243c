// The virtual screen of the development run (scripts/virtual-screen.sh, as
// run.sh and readme-shots.sh start it) starts every time and takes every
// client that connects once it is up. It is started again and again with
// everything on it held to one core, where the server and its clients take
// turns as on a busy machine, and each time a burst of clients connects at
// once, each trying once. Stopping it ends everything it started, a client
// that does not end on SIGTERM included.
#include "../support/testutil.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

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
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KELM_SOURCE_DIR"), QStringLiteral(KELM_SOURCE_DIR));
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

    void stopEndsAClientThatIgnoresSigterm()
    {
        QTemporaryDir work;
        QVERIFY(work.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KELM_SOURCE_DIR"), QStringLiteral(KELM_SOURCE_DIR));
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
