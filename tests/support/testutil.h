#pragma once

// Small helpers shared by tests: capture of Qt messages, running a program as a
// second process.
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QStringList>
#include <QtGlobal>

#include <sys/stat.h>

namespace kelmtest {

// Records every Qt message while alive; passes nothing on.
class MessageCapture
{
public:
    MessageCapture()
    {
        m_prev = qInstallMessageHandler(&MessageCapture::handler);
        instance() = this;
    }
    ~MessageCapture()
    {
        qInstallMessageHandler(m_prev);
        instance() = nullptr;
    }

    QStringList lines() const
    {
        QMutexLocker l(&m_lock);
        return m_lines;
    }
    int count(const QString& needle) const
    {
        int n = 0;
        for (const QString& s : lines())
            n += s.contains(needle) ? 1 : 0;
        return n;
    }
    QString find(const QString& needle) const
    {
        for (const QString& s : lines())
            if (s.contains(needle))
                return s;
        return {};
    }

private:
    static MessageCapture*& instance()
    {
        static MessageCapture* p = nullptr;
        return p;
    }
    static void handler(QtMsgType, const QMessageLogContext&, const QString& msg)
    {
        if (MessageCapture* c = instance()) {
            QMutexLocker l(&c->m_lock);
            c->m_lines << msg;
        }
    }
    QtMessageHandler m_prev = nullptr;
    mutable QMutex m_lock;
    QStringList m_lines;
};

struct ProcessResult
{
    int exitCode = -1;
    bool finished = false;
    QByteArray out;
    QByteArray err;
};

inline ProcessResult runProcess(const QString& program, const QStringList& args, int timeoutMs = 30000,
                                const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    ProcessResult r;
    if (!p.waitForStarted(timeoutMs))
        return r;
    r.finished = p.waitForFinished(timeoutMs);
    if (!r.finished) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// Permission bits of a file or folder; -1 when it is missing.
inline int modeOf(const QString& path)
{
    struct stat st
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// Runs with the usual umask, so files made with default permissions show it.
class UsualUmask
{
public:
    UsualUmask() : m_old(::umask(022)) {}
    ~UsualUmask() { ::umask(m_old); }

private:
    mode_t m_old;
};

// An executable shell script at PATH, whose lines after "#!/bin/sh" are BODY.
inline bool writeScript(const QString& path, const QString& body)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write("#!/bin/sh\n" + body.toUtf8()) > 0 && f.flush() &&
           f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

inline QString binPath(const char* name)
{
    return QStringLiteral(KELM_BIN_DIR "/") + QLatin1String(name);
}

} // namespace kelmtest
