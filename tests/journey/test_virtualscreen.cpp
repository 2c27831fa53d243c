// The virtual screen of the development run (scripts/virtual-screen.sh, as
// run.sh and readme-shots.sh start it) starts every time and takes every
// client that connects once it is up. It is started again and again with
// everything on it held to one core, where the server and its clients take
// turns as on a busy machine, and each time a burst of clients connects at
// once, each trying once.
#include "../support/testutil.h"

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
};

QTEST_GUILESS_MAIN(TestVirtualScreen)
#include "test_virtualscreen.moc"
