#pragma once

// Death tests: the body runs in a forked child with its own data folder, so a
// crash, an abort or a once-per-process install never reaches the test itself.
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <functional>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelmtest {

// A data folder of its own for each child.
class Homes
{
public:
    QString fresh() { return m_tmp.path() + QStringLiteral("/home%1").arg(++m_serial); }

private:
    QTemporaryDir m_tmp;
    int m_serial = 0;
};

// text (QString or UTF-8 bytes) matches the regular expression.
#define VERIFY_MATCH(text, pattern)                                                                          \
    QVERIFY2(QRegularExpression(pattern).match(QString(text)).hasMatch(),                                    \
             qPrintable(QString(text) + QStringLiteral("\n--- does not match ---\n") + (pattern)))

struct Child
{
    pid_t pid = 0;
    int status = 0;
    bool timedOut = false; // killed after the deadline
    bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool killedBy(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

namespace detail {
inline QByteArray& messageFile()
{
    static QByteArray path;
    return path;
}
inline void messageToFile(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    if (FILE* f = std::fopen(messageFile().constData(), "a")) {
        std::fputs(msg.toUtf8().constData(), f);
        std::fputc('\n', f);
        std::fclose(f);
    }
}
} // namespace detail

// The child's Qt messages go to home + "/messages.txt"; its exit code is
// body's result unless the body ends the process itself. A child still
// running after timeoutMs (when not negative) is killed.
inline Child runChild(const QString& home, const std::function<int()>& body, int timeoutMs = -1)
{
    QDir().mkpath(home);
    std::fflush(stdout);
    std::fflush(stderr);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        // A child that waits on ends with the test when its runner stops it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // As in the program: no test-runner handlers for fatal signals.
        for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
            std::signal(sig, SIG_DFL);
        qputenv("XDG_DATA_HOME", QFile::encodeName(home));
        detail::messageFile() = QFile::encodeName(home + QStringLiteral("/messages.txt"));
        qInstallMessageHandler(detail::messageToFile);
        _exit(body());
    }
    if (timeoutMs >= 0) {
        const int fd = int(syscall(SYS_pidfd_open, c.pid, 0));
        pollfd exited{fd, POLLIN, 0};
        if (fd >= 0 && poll(&exited, 1, timeoutMs) == 0) {
            c.timedOut = true;
            kill(c.pid, SIGKILL);
        }
        if (fd >= 0)
            close(fd);
    }
    waitpid(c.pid, &c.status, 0);
    return c;
}

inline QString crashFolder(const QString& home)
{
    return home + QLatin1Char('/') + QCoreApplication::applicationName() + QStringLiteral("/crash");
}

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline QStringList filesIn(const QString& dir, const QString& pattern = QStringLiteral("*"))
{
    return QDir(dir).entryList({pattern}, QDir::Files, QDir::Name);
}

} // namespace kelmtest
