#pragma once

// Runs the current QtTest row again in a child process of this test program,
// for rows that cannot share a process with others (offscreen dialogs, state
// that stays once set). The child sees the variable `marker` set.
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QtTest>

namespace kelmtest {

inline bool inChildRow(const char* marker)
{
    return qEnvironmentVariableIsSet(marker);
}

// The child's exit code (0 when its row passed), or -1 when it did not end.
inline int runRowInChild(const char* marker, int timeoutMs = 120000)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(marker), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QString::fromLatin1(QTest::currentTestFunction()) + QLatin1Char(':') +
                 QString::fromLatin1(QTest::currentDataTag())});
    if (!child.waitForFinished(timeoutMs) || child.exitStatus() != QProcess::NormalExit)
        return -1;
    return child.exitCode();
}

} // namespace kelmtest
