// The development run (scripts/run.sh) as a user runs it: in a terminal it
// leads, as `ssh -t host bash scripts/run.sh` starts it, hung up at a stage
// of the run. Whatever the stage, nothing of the run is left once it has
// ended. While KelmTool runs, the hang-up ends it as a logout does, its log
// finished, before the broker, the backend and the screen are stopped; while
// the run waits for the updater of a close-time "Yes", the update is still
// installed. And the backend the run starts serves on with its terminal gone.
#include "../support/terminal.h"
#include "../support/testutil.h"
#include "../support/xdisplay.h"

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
        QVERIFY(served());
        QTRY_VERIFY2_WITH_TIMEOUT(terminal.shown().contains("[backend] http GET " + path + " -> 200"),
                                  terminal.shown().constData(), 30000);

        terminal.hangUp();
        for (int i = 0; i < 3; ++i)
            QVERIFY2(served(), qPrintable(QStringLiteral("request %1 after the hang-up").arg(i + 1)));
        QCOMPARE(backend.state(), QProcess::Running);
    }

    void endAtAStage_data()
    {
        QTest::addColumn<QByteArray>("stage");
        QTest::addColumn<bool>("ownHome"); // else a new folder and a new home (--fresh --profile)
        QTest::addColumn<bool>("takeUpdateOnClosing");
        QTest::addColumn<bool>("programRan");
        QTest::addColumn<bool>("ctrlC"); // else a hang-up
        // The broker may be up, the backend and the screen not yet.
        QTest::newRow("hang-up while the backend starts")
            << QByteArray("starting the broker and the local backend") << false << false << false << false;
        const QByteArray up = "KelmTool is up (window shown after";
        QTest::newRow("hang-up while KelmTool runs") << up << false << false << true << false;
        QTest::newRow("hang-up while KelmTool runs, in the user's home and kept folder")
            << up << true << false << true << false;
        QTest::newRow("Ctrl-C while KelmTool runs") << up << false << false << true << true;
        QTest::newRow("hang-up while the run waits for the updater of a close-time Yes")
            << QByteArray("it installs the update accepted on closing KelmTool, without a box, and ends on "
                          "its own")
            << false << true << true << false;
    }

    void endAtAStage()
    {
        QFETCH(QByteArray, stage);
        QFETCH(bool, ownHome);
        QFETCH(bool, takeUpdateOnClosing);
        QFETCH(bool, programRan);
        QFETCH(bool, ctrlC);
        QVERIFY2(::geteuid() == 0, "the development run needs root");
        QTemporaryDir profile;
        QVERIFY(profile.isValid());
        kelmtest::Terminal terminal;
        QVERIFY(terminal.isOpen());

        // As on a server reached over ssh: no display; the run makes its own.
        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "QT_QPA_PLATFORM"})
            env.remove(QLatin1String(name));
        run.setProcessEnvironment(env);
        run.setProcessChannelMode(QProcess::ForwardedChannels);
        // The run leads a session of its own, whose controlling terminal the
        // test's terminal is.
        QStringList args{QStringLiteral("-c"),
                         QStringLiteral("exec setsid -w -c \"$@\" <\"$0\" >\"$0\" 2>&1"), terminal.name(),
                         QStringLiteral("/bin/bash"), kRoot + QStringLiteral("/scripts/run.sh")};
        if (!ownHome)
            args << QStringLiteral("--fresh") << QStringLiteral("--profile") << profile.path();
        run.start(QStringLiteral("/bin/sh"), args);
        QVERIFY(run.waitForStarted());
        // Each look reads on: the run and the program write to the terminal.
        const auto ended = [&] {
            terminal.shown();
            return run.state() == QProcess::NotRunning;
        };
        // A run cut short by a failure is stopped whole.
        const auto stopRun = qScopeGuard([&] {
            if (!ended())
                see(treeOf(pid_t(run.processId())));
        });
        const auto report = [&] { return terminal.shown().right(6000); };
        const auto shows = [&](const QByteArray& text, int timeoutMs) {
            QTRY_VERIFY2_WITH_TIMEOUT(terminal.shown().contains(text) || ended(), report().constData(),
                                      timeoutMs);
            QVERIFY2(terminal.shown().contains(text), report().constData());
        };

        if (takeUpdateOnClosing) {
            // The update check a few seconds after the start finds 1.0.1.
            shows("[UpdateCheck] passive -> available=true remote=1.0.1", 900000);
            if (QTest::currentTestFailed())
                return;
            const QRegularExpressionMatch screen =
                QRegularExpression(QStringLiteral("virtual screen \\((:\\d+),"))
                    .match(QString::fromUtf8(terminal.shown()));
            QVERIFY2(screen.hasMatch(), report().constData());
            qputenv("XAUTHORITY",
                    QFile::encodeName(kRoot + QStringLiteral("/build/devrun/screen/Xauthority")));
            kelmtest::XDisplay x;
            QVERIFY(x.attach(screen.captured(1)));
            // The first window whose title is, or starts with, the text.
            const auto windowTitled = [&](const QString& text, bool whole) {
                const kelmtest::XDisplay::WindowId w = x.window(text);
                return w && (!whole || x.title(w) == text) ? w : 0;
            };
            kelmtest::XDisplay::WindowId window = 0;
            QTRY_VERIFY2_WITH_TIMEOUT((window = windowTitled(QStringLiteral("KelmTool"), false)) != 0 ||
                                          ended(),
                                      report().constData(), 60000);
            QVERIFY2(window, report().constData());
            x.close(window);
            kelmtest::XDisplay::WindowId box = 0;
            QTRY_VERIFY2_WITH_TIMEOUT(
                (box = windowTitled(QStringLiteral("Cập nhật"), true)) != 0 || ended(),
                qPrintable(x.titles().join(QLatin1Char('|')) + QString::fromUtf8(report())), 60000);
            QVERIFY2(box, report().constData());
            x.key(box, "Tab"); // from No to Yes
            x.key(box, "Return");
            // Off the screen before the hang-up stops it.
            x.stop();
        }

        shows(stage, 900000);
        if (QTest::currentTestFailed())
            return;
        const QVector<Process> before = treeOf(pid_t(run.processId()));
        see(before);
        std::unique_ptr<EndWatch> program;
        std::vector<std::pair<QByteArray, std::unique_ptr<EndWatch>>> services;
        for (const Process& p : before) {
            if (p.name == "KelmTool")
                program = std::make_unique<EndWatch>(p.pid);
            else if (p.name == "mosquitto" || p.name == "Xvfb" || p.command.contains("backend.py"))
                services.emplace_back(p.name, std::make_unique<EndWatch>(p.pid));
        }
        QCOMPARE(bool(program), programRan && !takeUpdateOnClosing);
        QVERIFY(!program || program->isValid());
        for (const auto& service : services)
            QVERIFY(service.second->isValid());
        if (programRan)
            QCOMPARE(int(services.size()), 3);

        if (ctrlC)
            QVERIFY(terminal.type("\x03"));
        else
            terminal.hangUp();
        // Each look asks whether a service has ended with the program still
        // running; an ended process stays ended, so no order is missed.
        QByteArray stoppedFirst;
        const auto lookAtEnds = [&] {
            for (const auto& [name, watch] : services)
                if (program && watch->ended() && !program->ended() && stoppedFirst.isEmpty())
                    stoppedFirst = name;
            return ended();
        };
        QTRY_VERIFY_WITH_TIMEOUT(lookAtEnds(), 600000);
        see(runLeftovers());
        QVERIFY2(stoppedFirst.isEmpty(), stoppedFirst + " stopped while KelmTool ran");
        for (const Process& p : std::as_const(m_seen))
            QVERIFY2(
                !stillRuns(p),
                qPrintable(
                    QStringLiteral("left running: %1 %2").arg(p.pid).arg(QString::fromLocal8Bit(p.command))));

        if (!programRan)
            return;
        QVERIFY(run.exitStatus() == QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 0);
        // An orderly end leaves no log behind; one cut short is kept.
        // The home is the test's own, as a user's is: data in XDG_DATA_HOME.
        const QDir logs((ownHome ? qEnvironmentVariable("XDG_DATA_HOME")
                                 : profile.filePath(QStringLiteral(".local/share"))) +
                        QStringLiteral("/KelmVollo/logs"));
        QVERIFY(logs.exists());
        QCOMPARE(logs.entryList({QStringLiteral("app-*.log")}, QDir::Files), QStringList());
        // A kept folder may hold the update from an earlier run.
        if (!ownHome)
            QCOMPARE(fullVersion(kRoot + QStringLiteral("/build/devrun/program/manifest.json")),
                     takeUpdateOnClosing ? QStringLiteral("1.0.1") : QStringLiteral("1.0.0"));
    }
};

QTEST_GUILESS_MAIN(TestDevRun)
#include "test_devrun.moc"
