// The development run (scripts/run.sh) as a user runs it, in a terminal that
// the run leads, as `ssh -t host bash scripts/run.sh` starts it (a hang-up
// reaches the run alone), or that an interactive shell leads, the command
// typed in, as at an ssh login (a hang-up reaches every process of the job).
// A hang-up or Ctrl-C comes at a stage of the run, or while a step of the run
// is held by the test, so that it lands there whatever the machine's speed.
// Whatever the stage, the run ends and nothing of it is left. While KelmTool
// runs, the signal ends it as a logout does, its log finished, before the
// broker, the backend and the screen are stopped, and the run's exit status
// is KelmTool's; while the run waits for the updater of a close-time "Yes",
// the update is still installed. The backend the run starts serves on with
// its terminal gone, and a VNC server that fails or hangs is dealt with.
#include "../support/terminal.h"
#include "../support/testutil.h"
#include "../support/xdisplay.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const QString kRoot = QStringLiteral(KELM_SOURCE_DIR);
const char* const kUpLine = "KelmTool is up (window shown after";

// A process, known by its id and its start, as an id can be taken again.
struct Process
{
    pid_t pid = 0;
    pid_t parent = 0;
    qulonglong start = 0;
    QByteArray name;
    QByteArray command;
};

bool readProcess(pid_t pid, Process* p)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const int open = line.indexOf('('), close = line.lastIndexOf(')');
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // An ended process waiting to be taken by its parent runs nothing.
    if (open < 0 || close < open || fields.size() < 20 || fields.at(0) == "Z")
        return false;
    p->pid = pid;
    p->name = line.mid(open + 1, close - open - 1);
    p->parent = pid_t(fields.at(1).toInt());
    p->start = fields.at(19).toULongLong();
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (cmdline.open(QIODevice::ReadOnly))
        p->command = cmdline.readAll().replace('\0', ' ');
    return true;
}

QVector<Process> processes()
{
    QVector<Process> out;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = pid_t(entry.toInt(&number));
        Process p;
        if (number && readProcess(pid, &p))
            out << p;
    }
    return out;
}

// Whether the process still has a controlling terminal: a hang-up takes it
// from every process of the session, and signals the leader as it does.
bool hasTerminal(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 4 && fields.at(4) != "0";
}

bool stillRuns(const Process& p)
{
    Process now;
    return readProcess(p.pid, &now) && now.start == p.start;
}

// The process and everything it started that runs now.
QVector<Process> treeOf(pid_t root)
{
    const QVector<Process> all = processes();
    QVector<Process> tree;
    QSet<pid_t> ids{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const Process& p : all) {
            if (!ids.contains(p.pid) && (p.pid == root || ids.contains(p.parent))) {
                ids << p.pid;
                grew = true;
            }
        }
    }
    for (const Process& p : all)
        if (ids.contains(p.pid))
            tree << p;
    return tree;
}

// What of a development run runs anywhere: its program folder's programs,
// and whatever names its folders.
QVector<Process> runLeftovers()
{
    QVector<Process> out;
    const QByteArray build = QFile::encodeName(kRoot + QStringLiteral("/build/"));
    for (const Process& p : processes()) {
        const QByteArray exe =
            QFile::encodeName(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(p.pid)));
        if (exe.startsWith(build + "devrun/") || p.command.contains(build + "devrun") ||
            p.command.contains(build + "devbackend"))
            out << p;
    }
    return out;
}

// Tells once a process has ended, whoever its parent.
class EndWatch
{
public:
    explicit EndWatch(pid_t pid) : m_fd(int(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~EndWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    EndWatch(const EndWatch&) = delete;
    EndWatch& operator=(const EndWatch&) = delete;

    bool isValid() const { return m_fd >= 0; }
    bool ended() const
    {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    int m_fd;
};

// A whole HTTP/1.1 exchange on a new connection to the plain side of the port.
QByteArray get(quint16 port, const QByteArray& path)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(30000))
        return {};
    s.write("GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    while (s.waitForReadyRead(30000)) {
    }
    return s.readAll();
}

QString fullVersion(const QString& manifest)
{
    QFile f(manifest);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("fullVersion")).toString();
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A Python start-up file that every Python program of the run reads first.
// Its body may call hold(): it writes the process id to `held`, then waits
// until `go` exists. Its names are bound when it is made, so it also works
// as the interpreter ends.
bool writeSiteCustomize(const QString& dir, const QString& held, const QString& go, const QString& body)
{
    const QString hold = QStringLiteral("import os, sys, time\n"
                                        "def hold(os=os, time=time, open=open):\n"
                                        "    open('%1', 'w').write('%d\\n' % os.getpid())\n"
                                        "    while not os.path.exists('%2'):\n"
                                        "        time.sleep(0.05)\n")
                             .arg(held, go);
    QFile f(dir + QStringLiteral("/sitecustomize.py"));
    return f.open(QIODevice::WriteOnly) && f.write((hold + body).toUtf8()) > 0 && f.flush();
}

// The end of what the terminal shows, for a failure's message: QtTest keeps
// the first 1024 bytes of a message.
QByteArray lastShown(kelmtest::Terminal& terminal)
{
    return terminal.shown().right(800).replace("\r\n", "\n");
}

// As on a server reached over ssh: no display; the run makes its own.
QProcessEnvironment runEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    return env;
}

// Who leads the terminal: the run itself, as `ssh -t host bash scripts/run.sh`
// starts it (a hang-up reaches the run alone), or an interactive shell in
// which the command was typed, as at an ssh login (a hang-up reaches the
// shell, which passes it to every process of the job).
enum Lead { Leader, Shell };
// KillHeld: the held step is killed, as the kernel kills a process when memory runs out.
enum How { HangUp, CtrlC, CtrlC3, Segv, KillHeld };
// Whose home and program folder: new ones (--fresh --profile), or the
// user's, the kept folder, with the XDG folders a desktop session sets, or
// with none, as a root shell over ssh has it.
enum Home { NewHome, DesktopHome, SshHome };
// HoldRunnerUnguarded: KelmTool's runner held as it starts with Ctrl-C and a
// hang-up at their defaults, as the shell that becomes it has them until its
// first command. HoldProgramStart: the runner held as it starts KelmTool,
// once it takes the signals.
enum Hold {
    NoHold,
    HoldCertificates,
    HoldLogKey,
    HoldRunner,
    HoldRunnerUnguarded,
    HoldProgramStart,
    HoldWaiterStart,
    HoldWaiterEnd
};

// Where hold() is called in a Python program of the run, in its start-up
// file: as the program starts, before it takes the signals, unless said.
QString pythonHold(Hold hold)
{
    switch (hold) {
    case HoldLogKey:
        // The helper that makes the log key.
        return QStringLiteral("if sys.argv[1:2] == ['genkey']:\n"
                              "    hold()\n");
    case HoldRunner:
        return QStringLiteral("if sys.argv[0].endswith('/run-program.py'):\n"
                              "    hold()\n");
    case HoldRunnerUnguarded:
        return QStringLiteral("if sys.argv[0].endswith('/run-program.py'):\n"
                              "    import signal\n"
                              "    signal.signal(signal.SIGINT, signal.SIG_DFL)\n"
                              "    signal.signal(signal.SIGHUP, signal.SIG_DFL)\n"
                              "    hold()\n");
    case HoldProgramStart:
        // Once the runner takes the signals, as it starts KelmTool.
        return QStringLiteral("if sys.argv[0].endswith('/run-program.py'):\n"
                              "    import subprocess\n"
                              "    class Held(subprocess.Popen):\n"
                              "        def __init__(self, *args, **kwargs):\n"
                              "            hold()\n"
                              "            super().__init__(*args, **kwargs)\n"
                              "    subprocess.Popen = Held\n");
    case HoldWaiterStart:
        return QStringLiteral("if sys.argv[0].endswith('/wait-updater.py'):\n"
                              "    hold()\n");
    case HoldWaiterEnd:
        // As its interpreter ends: Python has set the signals it handled
        // back to their defaults by then.
        return QStringLiteral("if sys.argv[0].endswith('/wait-updater.py'):\n"
                              "    class Held:\n"
                              "        def __del__(self, hold=hold):\n"
                              "            hold()\n"
                              "    held = Held()\n");
    case NoHold:
    case HoldCertificates:
        break;
    }
    return {};
}

class Run
{
public:
    Run(kelmtest::Terminal& terminal, Lead lead, const QProcessEnvironment& env, const QStringList& args)
        : m_terminal(terminal), m_lead(lead), m_args(args)
    {
        QProcessEnvironment e = env;
        // The shell's history stays unwritten.
        e.insert(QStringLiteral("HISTFILE"), QString());
        m_process.setProcessEnvironment(e);
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    }

    ~Run()
    {
        // A shell that no hang-up ended.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    bool start()
    {
        const QString script = kRoot + QStringLiteral("/scripts/run.sh");
        // A session of its own, whose controlling terminal is the test's,
        // with Ctrl-C and a hang-up doing what they do in a user's terminal,
        // even where the test was started with them ignored (as a
        // non-interactive shell starts a job in the background).
        QStringList args{QStringLiteral("-c"),
                         QStringLiteral("exec env --default-signal=HUP,INT,QUIT setsid -w -c \"$@\" "
                                        "<\"$0\" >\"$0\" 2>&1"),
                         m_terminal.name(), QStringLiteral("/bin/bash")};
        if (m_lead == Leader)
            args << script << m_args;
        else
            args << QStringLiteral("--norc") << QStringLiteral("--noprofile") << QStringLiteral("--noediting")
                 << QStringLiteral("-i");
        m_process.start(QStringLiteral("/bin/sh"), args);
        if (!m_process.waitForStarted())
            return false;
        pid_t run = pid_t(m_process.processId());
        if (m_lead == Shell) {
            QString line = QStringLiteral("bash ") + script;
            for (const QString& a : m_args)
                line += QStringLiteral(" '") + a + QLatin1Char('\'');
            if (!m_terminal.type(line.toUtf8() + "\r"))
                return false;
            run = 0;
            while (!run && m_process.state() == QProcess::Running) {
                m_terminal.shown();
                for (const Process& p : treeOf(pid_t(m_process.processId())))
                    if (p.parent == pid_t(m_process.processId()) && p.command.contains("scripts/run.sh"))
                        run = p.pid;
                QTest::qWait(50);
            }
        }
        m_pid = run;
        m_watch = std::make_unique<EndWatch>(run);
        return run > 0 && m_watch->isValid();
    }

    // The run's own process (under a shell, the shell's child).
    pid_t pid() const { return m_pid; }
    Lead lead() const { return m_lead; }
    QProcess& process() { return m_process; }

    // Each look reads on: the run and the program write to the terminal.
    bool ended()
    {
        m_terminal.shown();
        return !m_watch || m_watch->ended();
    }

private:
    kelmtest::Terminal& m_terminal;
    Lead m_lead;
    QStringList m_args;
    QProcess m_process;
    pid_t m_pid = 0;
    std::unique_ptr<EndWatch> m_watch;
};

} // namespace

class TestDevRun : public QObject
{
    Q_OBJECT

    // What the current test saw of the run: stopped at its end whatever
    // happened, so that a failure leaves nothing running.
    QVector<Process> m_seen;

    void see(const QVector<Process>& ps)
    {
        for (const Process& p : ps)
            m_seen << p;
    }

    // Once the run has ended: nothing it started runs on.
    void checkNothingLeft()
    {
        see(runLeftovers());
        for (const Process& p : std::as_const(m_seen))
            QVERIFY2(
                !stillRuns(p),
                qPrintable(
                    QStringLiteral("left running: %1 %2").arg(p.pid).arg(QString::fromLocal8Bit(p.command))));
    }

    // Waits for the run's lines in order up to upTo, each within what its
    // stage may take after the one before, so that a run stuck at a stage
    // fails there: the first stage takes the check of the packages and the
    // build of what the run starts (nothing to build after the suite's own
    // build), every later one seconds, a minute on a busy machine.
    static void passStages(kelmtest::Terminal& terminal, Run& run, const QByteArray& upTo)
    {
        struct Stage
        {
            const char* line;
            int boundMs;
        };
        static const Stage stages[] = {{"making the program folder", 600000},
                                       {"starting the broker and the local backend", 120000},
                                       {"local backend: ", 120000},
                                       {"no display here: starting a virtual screen", 120000},
                                       {"no display here: KelmTool shows on a virtual screen", 120000},
                                       {"starting KelmTool in ", 120000},
                                       {kUpLine, 120000}};
        for (const Stage& stage : stages) {
            const int boundMs = stage.boundMs;
            QTRY_VERIFY2_WITH_TIMEOUT(
                terminal.shown().contains(stage.line) || run.ended(),
                qPrintable(QStringLiteral("\"%1\" not within %2 s of the stage before:\n%3")
                               .arg(QLatin1String(stage.line))
                               .arg(boundMs / 1000)
                               .arg(QString::fromUtf8(lastShown(terminal)))),
                boundMs);
            QVERIFY2(terminal.shown().contains(stage.line), lastShown(terminal).constData());
            if (upTo == stage.line)
                return;
        }
        QFAIL(qPrintable(QStringLiteral("no stage \"%1\"").arg(QString::fromUtf8(upTo))));
    }

    // Waits for the run's line that the window shows; its figure, counted
    // from the program's start that the run wrote down, is never more than
    // the time from that start to when the test saw the line.
    static void checkUpFigure(kelmtest::Terminal& terminal, Run& run)
    {
        const QRegularExpression up(
            QStringLiteral("KelmTool is up \\(window shown after (\\d+)\\.(\\d) s\\)"));
        passStages(terminal, run, kUpLine);
        if (QTest::currentTestFailed())
            return;
        const qint64 seenMs = QDateTime::currentMSecsSinceEpoch();
        const QRegularExpressionMatch m = up.match(QString::fromUtf8(terminal.shown()));
        QVERIFY2(m.hasMatch(), lastShown(terminal).constData());
        const qint64 startedUs =
            readAll(kRoot + QStringLiteral("/build/devbackend/started")).trimmed().toLongLong();
        QVERIFY(startedUs > 0);
        const qint64 figureMs = m.captured(1).toLongLong() * 1000 + m.captured(2).toLongLong() * 100;
        QVERIFY2(figureMs <= seenMs - startedUs / 1000,
                 qPrintable(
                     QStringLiteral("%1 ms said, %2 ms seen").arg(figureMs).arg(seenMs - startedUs / 1000)));
    }

    // The run's exit status, once it has ended: the test's own child's when
    // the run leads the terminal, else as a user asks the shell for it. -1
    // when it cannot be told.
    static int exitStatus(kelmtest::Terminal& terminal, Run& run)
    {
        if (run.lead() == Leader) {
            QProcess& p = run.process();
            if (p.state() != QProcess::NotRunning && !p.waitForFinished(120000))
                return -1;
            return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        }
        if (!terminal.type("echo \"[run status $?]\"\r"))
            return -1;
        const QRegularExpression said(QStringLiteral("\\[run status (\\d+)\\]"));
        for (QDeadlineTimer limit(120000); !limit.hasExpired(); QTest::qWait(50)) {
            const QRegularExpressionMatch m = said.match(QString::fromUtf8(terminal.shown()));
            if (m.hasMatch())
                return m.captured(1).toInt();
        }
        return -1;
    }

    // Closes KelmTool's window on the run's own screen and answers the
    // update question with Yes.
    static void closeWindowAndTakeTheUpdate(kelmtest::Terminal& terminal, Run& run)
    {
        const auto report = [&] { return lastShown(terminal); };
        const QRegularExpressionMatch screen =
            QRegularExpression(QStringLiteral("virtual screen \\((:\\d+),"))
                .match(QString::fromUtf8(terminal.shown()));
        QVERIFY2(screen.hasMatch(), report().constData());
        qputenv("XAUTHORITY", QFile::encodeName(kRoot + QStringLiteral("/build/devrun/screen/Xauthority")));
        kelmtest::XDisplay x;
        QVERIFY(x.attach(screen.captured(1)));
        // The first window whose title is, or starts with, the text.
        const auto windowTitled = [&](const QString& text, bool whole) {
            const kelmtest::XDisplay::WindowId w = x.window(text);
            return w && (!whole || x.title(w) == text) ? w : 0;
        };
        kelmtest::XDisplay::WindowId window = 0;
        QTRY_VERIFY2_WITH_TIMEOUT((window = windowTitled(QStringLiteral("KelmTool"), false)) != 0 ||
                                      run.ended(),
                                  report().constData(), 60000);
        QVERIFY2(window, report().constData());
        x.close(window);
        kelmtest::XDisplay::WindowId box = 0;
        QTRY_VERIFY2_WITH_TIMEOUT((box = windowTitled(QStringLiteral("Cập nhật"), true)) != 0 || run.ended(),
                                  qPrintable(x.titles().join(QLatin1Char('|')) + QString::fromUtf8(report())),
                                  60000);
        QVERIFY2(box, report().constData());
        x.key(box, "Tab"); // from No to Yes
        x.key(box, "Return");
        // Off the screen before the hang-up stops it.
        x.stop();
    }

private slots:
    void cleanup()
    {
        for (const Process& p : std::as_const(m_seen))
            if (stillRuns(p))
                ::kill(p.pid, SIGKILL);
        m_seen.clear();
    }

    // The backend prints each request on its terminal; once that is gone the
    // line is dropped and the request still served.
    void backendServesWithItsTerminalGone()
    {
        QTemporaryDir state;
        QVERIFY(state.isValid());
        QVERIFY(QDir(state.path()).mkpath(QStringLiteral("site")));
        QFile file(state.filePath(QStringLiteral("site/manifest.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"fullVersion": "1.0.1"})");
        file.close();
        QFile commands(state.filePath(QStringLiteral("commands.jsonl")));
        QVERIFY(commands.open(QIODevice::WriteOnly));
        commands.write(QStringLiteral(R"({"cmd": "serve", "prefix": "/update/", "dir": "%1"})"
                                      "\n")
                           .arg(state.filePath(QStringLiteral("site")))
                           .toUtf8());
        commands.close();

        kelmtest::Terminal terminal;
        QVERIFY(terminal.isOpen());
        // As the run starts it: its standard error is the run's terminal.
        QProcess backend;
        backend.setStandardOutputFile(state.filePath(QStringLiteral("stdout")));
        backend.start(QStringLiteral("/bin/sh"),
                      {QStringLiteral("-c"), QStringLiteral("exec \"$@\" 2>\"$0\""), terminal.name(),
                       QStringLiteral("/usr/bin/python3"),
                       kRoot + QStringLiteral("/tests/support/backend/backend.py"),
                       QStringLiteral("--state-dir"), state.path(), QStringLiteral("--no-commands"),
                       QStringLiteral("--verbose"), QStringLiteral("--commands"),
                       state.filePath(QStringLiteral("commands.jsonl"))});
        QVERIFY(backend.waitForStarted());
        const auto stop = qScopeGuard([&] {
            backend.terminate();
            backend.waitForFinished();
        });
        const QString ready = state.filePath(QStringLiteral("ready.json"));
        QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo(ready).size() > 0 || backend.state() == QProcess::NotRunning,
                                  terminal.shown().constData(), 60000);
        QFile readyFile(ready);
        QVERIFY2(readyFile.open(QIODevice::ReadOnly), terminal.shown().constData());
        const auto port =
            quint16(QJsonDocument::fromJson(readyFile.readAll()).object().value("port").toInt());

        const QByteArray path = "/update/manifest.json";
        const auto served = [&] {
            const QByteArray reply = get(port, path);
            return reply.startsWith("HTTP/1.") && reply.contains(" 200 ") &&
                   reply.endsWith(R"({"fullVersion": "1.0.1"})");
        };
        // One line each: the terminal shows "\n" as "\r\n".
        const QByteArray line = "[backend] http GET " + path + " -> 200\r\n";
        QVERIFY(served());
        QVERIFY(served());
        QTRY_VERIFY2_WITH_TIMEOUT(terminal.shown().count(line) == 2, terminal.shown().constData(), 30000);

        terminal.hangUp();
        for (int i = 0; i < 3; ++i)
            QVERIFY2(served(), qPrintable(QStringLiteral("request %1 after the hang-up").arg(i + 1)));
        QCOMPARE(backend.state(), QProcess::Running);
    }

    void endAtAStage_data()
    {
        QTest::addColumn<int>("lead");
        // Empty: a step the test holds until the signal has come (see hold).
        QTest::addColumn<QByteArray>("stage");
        QTest::addColumn<int>("hold");
        QTest::addColumn<int>("home");
        QTest::addColumn<bool>("takeUpdateOnClosing");
        QTest::addColumn<bool>("programRan");
        QTest::addColumn<int>("how");
        // The run's exit status: KelmTool's, 128 + the signal that came before
        // it started, 1 when its runner ended without a word. Under a shell a
        // hang-up leaves no shell to tell it (-1).
        QTest::addColumn<int>("status");
        // A helper of the run as the log key is made: a Ctrl-C ends the run
        // with its stop lines alone.
        QTest::newRow("Ctrl-C while the log key is made")
            << int(Leader) << QByteArray() << int(HoldLogKey) << int(NewHome) << false << false << int(CtrlC)
            << 130;
        // The broker may be up, the backend and the screen not yet.
        QTest::newRow("hang-up while the backend starts")
            << int(Leader) << QByteArray("starting the broker and the local backend") << int(NoHold)
            << int(NewHome) << false << false << int(HangUp) << 129;
        // The certificates' copy as KelmTool is started, held by the test
        // until the signal has come: a hang-up there reaches the run alone
        // when it leads the terminal, and the whole job under a shell.
        QTest::newRow("hang-up while KelmTool is started")
            << int(Leader) << QByteArray() << int(HoldCertificates) << int(NewHome) << false << false
            << int(HangUp) << 129;
        QTest::newRow("hang-up while KelmTool is started, under a shell")
            << int(Shell) << QByteArray() << int(HoldCertificates) << int(NewHome) << false << false
            << int(HangUp) << -1;
        // KelmTool's runner, a Python program, held as its interpreter starts.
        QTest::newRow("hang-up as KelmTool's runner starts")
            << int(Leader) << QByteArray() << int(HoldRunner) << int(NewHome) << false << false << int(HangUp)
            << 129;
        QTest::newRow("Ctrl-C as KelmTool's runner starts")
            << int(Leader) << QByteArray() << int(HoldRunner) << int(NewHome) << false << false << int(CtrlC)
            << 130;
        QTest::newRow("KelmTool's runner ends without a word")
            << int(Leader) << QByteArray() << int(HoldRunner) << int(NewHome) << false << false
            << int(KillHeld) << 1;
        // The Ctrl-C ends the runner before it says a word.
        QTest::newRow("Ctrl-C as KelmTool's runner starts, before it ignores Ctrl-C")
            << int(Leader) << QByteArray() << int(HoldRunnerUnguarded) << int(NewHome) << false << false
            << int(CtrlC) << 130;
        // The runner passes it on to the program it has just started.
        QTest::newRow("Ctrl-C as the runner starts KelmTool")
            << int(Leader) << QByteArray() << int(HoldProgramStart) << int(NewHome) << false << false
            << int(CtrlC) << 130;
        QTest::newRow("three Ctrl-C while KelmTool is started")
            << int(Leader) << QByteArray() << int(HoldCertificates) << int(NewHome) << false << false
            << int(CtrlC3) << 130;
        QTest::newRow("three Ctrl-C while KelmTool is started, under a shell")
            << int(Shell) << QByteArray() << int(HoldCertificates) << int(NewHome) << false << false
            << int(CtrlC3) << 130;
        const QByteArray up = kUpLine;
        QTest::newRow("hang-up while KelmTool runs")
            << int(Leader) << up << int(NoHold) << int(NewHome) << false << true << int(HangUp) << 0;
        QTest::newRow("hang-up while KelmTool runs, under a shell")
            << int(Shell) << up << int(NoHold) << int(NewHome) << false << true << int(HangUp) << -1;
        QTest::newRow("hang-up while KelmTool runs, in the user's home and kept folder")
            << int(Leader) << up << int(NoHold) << int(SshHome) << false << true << int(HangUp) << 0;
        QTest::newRow("Ctrl-C while KelmTool runs")
            << int(Leader) << up << int(NoHold) << int(NewHome) << false << true << int(CtrlC) << 0;
        // A Ctrl-C ends KelmTool; a second one comes as the run's waiter for
        // the updater starts or ends, held there by the test.
        QTest::newRow("Ctrl-C as the run's waiter starts")
            << int(Leader) << up << int(HoldWaiterStart) << int(NewHome) << false << true << int(CtrlC) << 0;
        QTest::newRow("Ctrl-C as the run's waiter ends")
            << int(Leader) << up << int(HoldWaiterEnd) << int(NewHome) << false << true << int(CtrlC) << 0;
        QTest::newRow("KelmTool dies of SIGSEGV, in the user's home and kept folder")
            << int(Leader) << up << int(NoHold) << int(DesktopHome) << false << true << int(Segv)
            << 128 + SIGSEGV;
        const QByteArray closeTime =
            "it installs the update accepted on closing KelmTool, without a box, and ends on its own";
        QTest::newRow("hang-up while the run waits for the updater of a close-time Yes")
            << int(Leader) << closeTime << int(NoHold) << int(NewHome) << true << true << int(HangUp) << 0;
        QTest::newRow("hang-up while the run waits for the updater of a close-time Yes, under a shell")
            << int(Shell) << closeTime << int(NoHold) << int(NewHome) << true << true << int(HangUp) << -1;
    }

    void endAtAStage()
    {
        QFETCH(int, lead);
        QFETCH(QByteArray, stage);
        QFETCH(int, hold);
        QFETCH(int, home);
        QFETCH(bool, takeUpdateOnClosing);
        QFETCH(bool, programRan);
        QFETCH(int, how);
        QFETCH(int, status);
        QVERIFY2(::geteuid() == 0, "the development run needs root");
        QTemporaryDir profile;
        QVERIFY(profile.isValid());
        kelmtest::Terminal terminal;
        QVERIFY(terminal.isOpen());

        // A step of the run held until the test lets it go.
        QTemporaryDir gate;
        QVERIFY(gate.isValid());
        const QString held = gate.filePath(QStringLiteral("held"));
        const QString go = gate.filePath(QStringLiteral("go"));
        const QString alone = gate.filePath(QStringLiteral("alone"));
        QProcessEnvironment env = runEnvironment();
        if (hold == HoldCertificates) {
            // The certificates' rehash as KelmTool is started.
            QVERIFY(kelmtest::writeScript(
                gate.filePath(QStringLiteral("openssl")),
                QStringLiteral("if [ \"$1\" = rehash ]; then\n"
                               "  echo $$ >'%1'\n"
                               "  while [ ! -e '%2' ]; do sleep 0.05; done\n"
                               "  # Left on its own by whoever started it.\n"
                               "  [ \"$(cut -d' ' -f4 /proc/$$/stat)\" = \"$PPID\" ] || : >'%3'\n"
                               "fi\n"
                               "exec /usr/bin/openssl \"$@\"\n")
                    .arg(held, go, alone)));
            env.insert(QStringLiteral("PATH"),
                       gate.path() + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        } else if (hold != NoHold) {
            QVERIFY(writeSiteCustomize(gate.path(), held, go, pythonHold(Hold(hold))));
            env.insert(QStringLiteral("PYTHONPATH"), gate.path());
        }
        if (home == SshHome)
            for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
                env.remove(QLatin1String(name));
        // Where KelmTool keeps its data.
        const QString dataHome = home == NewHome   ? profile.filePath(QStringLiteral(".local/share"))
                                 : home == SshHome ? QDir::homePath() + QStringLiteral("/.local/share")
                                                   : qEnvironmentVariable("XDG_DATA_HOME");
        QStringList runArgs;
        if (home == NewHome)
            runArgs << QStringLiteral("--fresh") << QStringLiteral("--profile") << profile.path();
        Run run(terminal, Lead(lead), env, runArgs);
        QVERIFY(run.start());
        // A run cut short by a failure is stopped whole.
        const auto stopRun = qScopeGuard([&] {
            if (!run.ended())
                see(treeOf(run.pid()));
        });
        const auto report = [&] { return lastShown(terminal); };
        // What comes after the last stage passed.
        const auto shows = [&](const QByteArray& text) {
            QTRY_VERIFY2_WITH_TIMEOUT(terminal.shown().contains(text) || run.ended(), report().constData(),
                                      120000);
            QVERIFY2(terminal.shown().contains(text), report().constData());
        };
        // The held step's own process, which says its process id.
        std::unique_ptr<EndWatch> heldStep;
        pid_t heldPid = 0;
        const auto waitForHeld = [&] {
            QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo(held).size() > 0 || run.ended(), report().constData(),
                                      120000);
            QVERIFY2(QFileInfo(held).size() > 0, report().constData());
            heldPid = pid_t(readAll(held).trimmed().toInt());
            heldStep = std::make_unique<EndWatch>(heldPid);
            QVERIFY(heldStep->isValid());
        };

        if (takeUpdateOnClosing) {
            // The update check a few seconds after the start finds 1.0.1.
            passStages(terminal, run, kUpLine);
            if (QTest::currentTestFailed())
                return;
            shows("[UpdateCheck] passive -> available=true remote=1.0.1");
            if (QTest::currentTestFailed())
                return;
            closeWindowAndTakeTheUpdate(terminal, run);
            if (QTest::currentTestFailed())
                return;
            shows(stage);
        } else if (hold == HoldLogKey) {
            passStages(terminal, run, "starting the broker and the local backend");
            if (!QTest::currentTestFailed())
                waitForHeld();
        } else if (hold == HoldCertificates || hold == HoldRunner || hold == HoldRunnerUnguarded ||
                   hold == HoldProgramStart) {
            passStages(terminal, run, "starting KelmTool in ");
            if (!QTest::currentTestFailed())
                waitForHeld();
        } else if (stage == kUpLine) {
            checkUpFigure(terminal, run);
        } else {
            passStages(terminal, run, stage);
        }
        if (QTest::currentTestFailed())
            return;
        const QVector<Process> before = treeOf(run.pid());
        see(before);
        pid_t programPid = 0;
        std::unique_ptr<EndWatch> program;
        std::vector<std::pair<QByteArray, std::unique_ptr<EndWatch>>> services;
        for (const Process& p : before) {
            if (p.name == "KelmTool") {
                programPid = p.pid;
                program = std::make_unique<EndWatch>(p.pid);
            } else if (p.name == "mosquitto" || p.name == "Xvfb" || p.command.contains("backend.py")) {
                services.emplace_back(p.name, std::make_unique<EndWatch>(p.pid));
            }
        }
        QCOMPARE(bool(program), programRan && !takeUpdateOnClosing);
        QVERIFY(!program || program->isValid());
        for (const auto& service : services)
            QVERIFY(service.second->isValid());
        if (programRan)
            QCOMPARE(int(services.size()), 3);
        const QString brokerLog = kRoot + QStringLiteral("/build/devbackend/mqtt/mosquitto.log");
        if (program && how != Segv) {
            // KelmTool's remote commands session, so that the broker's log
            // tells whether it ended before the broker did.
            QTRY_VERIFY2_WITH_TIMEOUT(readAll(brokerLog).contains("New client connected") || run.ended(),
                                      report().constData(), 120000);
            QVERIFY2(readAll(brokerLog).contains("New client connected"), report().constData());
        }

        const int shownBefore = terminal.shown().size();
        const bool holdWaiter = hold == HoldWaiterStart || hold == HoldWaiterEnd;
        if (holdWaiter) {
            // KelmTool ends as at a logout, and the run's waiter is held; the
            // Ctrl-C below is the second.
            QVERIFY(terminal.type("\x03"));
            waitForHeld();
            if (QTest::currentTestFailed())
                return;
        }
        switch (how) {
        case HangUp:
            terminal.hangUp();
            break;
        case CtrlC:
            QVERIFY(terminal.type("\x03"));
            break;
        case CtrlC3:
            QVERIFY(terminal.type("\x03") && terminal.type("\x03") && terminal.type("\x03"));
            break;
        case Segv:
            QCOMPARE(::kill(programPid, SIGSEGV), 0);
            break;
        case KillHeld:
            QCOMPARE(::kill(heldPid, SIGKILL), 0);
            break;
        }
        if (hold != NoHold) {
            // Let go once the signal has reached the run: the run writes down
            // each one it passes on, and the terminal echoes a Ctrl-C once it
            // has sent it. The log key's helper holds the run until then, and
            // a killed step needs nothing more, so those are let go at once. A
            // step the run left running says so when it goes on.
            const QString stop = kRoot + QStringLiteral("/build/devbackend/stop");
            if (holdWaiter)
                QTRY_VERIFY2_WITH_TIMEOUT(terminal.shown().count("^C") >= 2 || run.ended(),
                                          report().constData(), 120000);
            else if (hold != HoldLogKey && how != KillHeld)
                QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(stop) || run.ended(), report().constData(), 120000);
            QVERIFY(QFile(go).open(QIODevice::WriteOnly));
        }
        // Each look asks whether a service has ended with the program still
        // running; an ended process stays ended, so no order is missed.
        QByteArray stoppedFirst;
        const auto lookAtEnds = [&] {
            for (const auto& [name, watch] : services)
                if (program && watch->ended() && !program->ended() && stoppedFirst.isEmpty())
                    stoppedFirst = name;
            return run.ended();
        };
        // KelmTool's end, an updater's install and the stop of each service
        // (5 s at most before it is killed) take seconds.
        QTRY_VERIFY2_WITH_TIMEOUT(lookAtEnds(), report().constData(), 120000);
        see(runLeftovers());
        QVERIFY2(stoppedFirst.isEmpty(), stoppedFirst + " stopped while KelmTool ran");
        // A step let go ends at once, and only then tells whether it was
        // left on its own, whichever of it and the run ends first.
        if (heldStep)
            QTRY_VERIFY2_WITH_TIMEOUT(heldStep->ended(), report().constData(), 120000);
        QVERIFY2(!QFile::exists(alone), "the held step was left running on its own");
        checkNothingLeft();
        if (QTest::currentTestFailed())
            return;
        if (program && how != Segv) {
            // The broker saw KelmTool's session end before its own.
            const QByteArray log = readAll(brokerLog);
            const int terminating = log.indexOf("terminating");
            QVERIFY2(terminating > 0, log.constData());
            const QByteArray session = log.left(terminating);
            QVERIFY2(session.contains("closed its connection") || session.contains(" disconnected"),
                     log.constData());
        }
        if (program && how == CtrlC)
            // What KelmTool says after the Ctrl-C still reaches the terminal.
            QVERIFY2(terminal.shown()
                         .mid(shownBefore)
                         .contains("[app] he thong yeu cau ket thuc phien -> thoat nhu dong cua so"),
                     report().constData());

        // A Ctrl-C is an answer, not a fault: the run's own lines tell of it.
        QVERIFY2(!terminal.shown().contains("Traceback") && !terminal.shown().contains("KeyboardInterrupt") &&
                     !terminal.shown().contains("Fatal Python error"),
                 report().constData());
        // An end nobody asked for is said: the crash, with the report
        // KelmTool wrote in its data folder. Every other end is quiet.
        if (how == Segv) {
            const QRegularExpressionMatch crash =
                QRegularExpression(QStringLiteral("KelmTool crashed \\(SIGSEGV, Segmentation fault\\); "
                                                  "its crash report: (\\S+)\r\n"))
                    .match(QString::fromUtf8(terminal.shown()));
            QVERIFY2(crash.hasMatch(), report().constData());
            QVERIFY2(crash.captured(1).startsWith(dataHome + QStringLiteral("/KelmVollo/crash/")),
                     qPrintable(crash.captured(1)));
            const QByteArray text = readAll(crash.captured(1));
            QVERIFY2(text.startsWith("KelmTool crash report") &&
                         text.contains("\npid: " + QByteArray::number(programPid) + "\r\n"),
                     text.constData());
        } else {
            QVERIFY2(!terminal.shown().contains("KelmTool crashed") &&
                         !terminal.shown().contains("KelmTool ended with status"),
                     report().constData());
        }
        if (status >= 0)
            QCOMPARE(exitStatus(terminal, run), status);
        if (!programRan)
            return;
        const QDir logs(dataHome + QStringLiteral("/KelmVollo/logs"));
        QVERIFY(logs.exists());
        // An orderly end leaves no log behind; one cut short is kept.
        const QStringList left = logs.entryList({QStringLiteral("app-*.log")}, QDir::Files);
        QCOMPARE(left.isEmpty(), how != Segv);
        // A kept folder may hold the update from an earlier run.
        if (home == NewHome)
            QCOMPARE(fullVersion(kRoot + QStringLiteral("/build/devrun/program/manifest.json")),
                     takeUpdateOnClosing ? QStringLiteral("1.0.1") : QStringLiteral("1.0.0"));
    }

    // KelmTool ending with a status of its own, here for an argument it
    // refuses, is said, and the run ends with that status.
    void programEndsWithAStatus()
    {
        QVERIFY2(::geteuid() == 0, "the development run needs root");
        QTemporaryDir profile;
        QVERIFY(profile.isValid());
        kelmtest::Terminal terminal;
        QVERIFY(terminal.isOpen());
        // A clone worker told no account.
        Run run(terminal, Leader, runEnvironment(),
                {QStringLiteral("--fresh"), QStringLiteral("--profile"), profile.path(),
                 QStringLiteral("--clone-worker")});
        QVERIFY(run.start());
        const auto stopRun = qScopeGuard([&] {
            if (!run.ended())
                see(treeOf(run.pid()));
        });
        const auto report = [&] { return lastShown(terminal); };
        passStages(terminal, run, "starting KelmTool in ");
        if (QTest::currentTestFailed())
            return;
        see(treeOf(run.pid()));
        // KelmTool's end, then the stop of each service.
        QTRY_VERIFY2_WITH_TIMEOUT(run.ended(), report().constData(), 120000);
        checkNothingLeft();
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(terminal.shown().contains("\nKelmTool ended with status 6\r\n"), report().constData());
        QCOMPARE(exitStatus(terminal, run), 6);
    }

    // A VNC server that fails to start is named at once, and the run stops
    // what it started; one that hangs, and a hang-up while the stop waits
    // for it, still leave nothing behind.
    void endWhileTheScreenStarts_data()
    {
        QTest::addColumn<QString>("vncServer"); // the stand-in's server part
        QTest::addColumn<bool>("ctrlC");        // then a hang-up as the screen is stopped
        // A hang-up while the backend's stop is held, after the run ended on
        // the VNC server's failure.
        QTest::addColumn<bool>("hangUpInTheStop");
        QTest::newRow("VNC server fails to start") << QStringLiteral("exit 1\n") << false << false;
        QTest::newRow("Ctrl-C as the VNC server starts, hang-up as the screen stops")
            << QStringLiteral("trap '' TERM INT HUP\nexec sleep 3600\n") << true << false;
        QTest::newRow("VNC server fails to start, hang-up as the backend stops")
            << QStringLiteral("exit 1\n") << false << true;
    }

    void endWhileTheScreenStarts()
    {
        QFETCH(QString, vncServer);
        QFETCH(bool, ctrlC);
        QFETCH(bool, hangUpInTheStop);
        QVERIFY2(::geteuid() == 0, "the development run needs root");
        QTemporaryDir profile;
        QVERIFY(profile.isValid());
        QTemporaryDir standIn;
        QVERIFY(standIn.isValid());
        const QString started = standIn.filePath(QStringLiteral("started"));
        // Each sleep of the run once the VNC server has ended is counted:
        // a wait that looks only at another process runs all its rounds.
        const QString sleeps = standIn.filePath(QStringLiteral("sleeps"));
        QVERIFY(kelmtest::writeScript(
            standIn.filePath(QStringLiteral("sleep")),
            QStringLiteral("[ -e '%1' ] && echo >>'%2'\nexec /bin/sleep \"$@\"\n").arg(started, sleeps)));
        QVERIFY(kelmtest::writeScript(
            standIn.filePath(QStringLiteral("x11vnc")),
            QStringLiteral("case \"$1\" in -storepasswd) exit 0 ;; esac\n: >'%1'\n").arg(started) +
                vncServer));
        QProcessEnvironment env = runEnvironment();
        env.insert(QStringLiteral("PATH"),
                   standIn.path() + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
        // The backend takes SIGTERM once the test lets it go.
        const QString held = standIn.filePath(QStringLiteral("held"));
        const QString go = standIn.filePath(QStringLiteral("go"));
        if (hangUpInTheStop) {
            QVERIFY(writeSiteCustomize(standIn.path(), held, go,
                                       QStringLiteral("if sys.argv[0].endswith('/backend.py'):\n"
                                                      "    import signal\n"
                                                      "    def end(signum, frame):\n"
                                                      "        hold()\n"
                                                      "        os._exit(0)\n"
                                                      "    signal.signal(signal.SIGTERM, end)\n")));
            env.insert(QStringLiteral("PYTHONPATH"), standIn.path());
        }
        kelmtest::Terminal terminal;
        QVERIFY(terminal.isOpen());
        Run run(terminal, Leader, env,
                {QStringLiteral("--fresh"), QStringLiteral("--profile"), profile.path()});
        QVERIFY(run.start());
        const auto stopRun = qScopeGuard([&] {
            if (!run.ended())
                see(treeOf(run.pid()));
        });
        const auto report = [&] { return lastShown(terminal); };
        // The seconds the screen takes to start are not silent.
        passStages(terminal, run, "no display here: starting a virtual screen");
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(started) || run.ended(), report().constData(), 120000);
        QVERIFY2(QFile::exists(started), report().constData());
        see(treeOf(run.pid()));

        if (ctrlC) {
            QVERIFY(terminal.type("\x03"));
            QTRY_VERIFY2_WITH_TIMEOUT(terminal.shown().contains("stopping the screen") || run.ended(),
                                      report().constData(), 120000);
            QVERIFY2(terminal.shown().contains("stopping the screen"), report().constData());
            // The stand-in takes the 5 s to its kill meanwhile.
            see(treeOf(run.pid()));
            terminal.hangUp();
        }
        if (hangUpInTheStop) {
            QTRY_VERIFY2_WITH_TIMEOUT(QFileInfo(held).size() > 0 || run.ended(), report().constData(),
                                      120000);
            QVERIFY2(QFileInfo(held).size() > 0, report().constData());
            see(treeOf(run.pid()));
            terminal.hangUp();
            // The kernel sends the run its hang-up as it takes the terminal
            // from it; the stop goes on only after that.
            QTRY_VERIFY2_WITH_TIMEOUT(!hasTerminal(run.pid()), report().constData(), 120000);
            QVERIFY(QFile(go).open(QIODevice::WriteOnly));
        }
        // The stop of each part takes 5 s at most before it is killed.
        QTRY_VERIFY2_WITH_TIMEOUT(run.ended(), report().constData(), 120000);
        if (!ctrlC) {
            QVERIFY2(terminal.shown().contains("the VNC server did not start (its log: "),
                     report().constData());
            // Named as it fails, not once the wait's 600 rounds have run out;
            // the stop afterwards takes a few.
            const int rounds = int(readAll(sleeps).count('\n'));
            QVERIFY2(rounds < 300, qPrintable(QStringLiteral("%1 rounds").arg(rounds)));
        }
        checkNothingLeft();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(run.process().state() == QProcess::NotRunning || run.process().waitForFinished());
        QCOMPARE(run.process().exitCode(), ctrlC ? 130 : 1);
    }
};

QTEST_GUILESS_MAIN(TestDevRun)
#include "test_devrun.moc"
