#include "updater/updatelog.h"

#include "updater/updaterfolder.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <memory>

namespace kelm {
namespace {

struct LogState
{
    QMutex mutex;
    QString mode;
    std::unique_ptr<QFile> file;
    QtMessageHandler previous = nullptr;
    bool capped = false;
    qint64 cap = 262144;
};

LogState& state()
{
    static LogState s;
    return s;
}

char levelLetter(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return 'D';
    case QtWarningMsg:
        return 'W';
    case QtCriticalMsg:
        return 'C';
    case QtFatalMsg:
        return 'F';
    default:
        return 'I';
    }
}

} // namespace

QString withoutUrlPasswords(const QString& text)
{
    // scheme://user:password@host -> scheme://user@host
    static const QRegularExpression re(
        QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://[^/\\s:@\"]*):[^/\\s@\"]*@"));
    if (!text.contains(QLatin1String("://")))
        return text;
    QString out = text;
    out.replace(re, QStringLiteral("\\1@"));
    return out;
}

QString UpdateLog::filePath()
{
    return updaterFolder() + QStringLiteral("/updater.log");
}

void UpdateLog::setCapBytes(qint64 bytes)
{
    QMutexLocker lock(&state().mutex);
    state().cap = bytes;
}

void UpdateLog::install(const QString& modeText)
{
    LogState& s = state();
    QMutexLocker lock(&s.mutex);
    if (s.file)
        return;
    s.mode = modeText;
    s.capped = false;
    auto file = std::make_unique<QFile>(filePath());
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    // Logs are readable by their owner only.
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    s.file = std::move(file);
    s.previous = qInstallMessageHandler(&UpdateLog::messageHandler);
}

void UpdateLog::messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    LogState& s = state();
    QtMessageHandler previous;
    {
        QMutexLocker lock(&s.mutex);
        previous = s.previous;
        if (s.file && !s.capped) {
            if (s.file->size() < s.cap) {
                const QString line =
                    QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) +
                    QStringLiteral(" [") + QLatin1Char(levelLetter(type)) + QStringLiteral("] [") + s.mode +
                    QStringLiteral("] ") + withoutUrlPasswords(message) + QLatin1Char('\n');
                s.file->write(line.toUtf8());
            } else {
                s.capped = true;
                s.file->write("... (log updater cham tran, ngung ghi)\n");
            }
            s.file->flush();
        }
    }
    if (previous)
        previous(type, context, message);
}

void UpdateLog::shutdown()
{
    LogState& s = state();
    QMutexLocker lock(&s.mutex);
    if (s.previous) {
        qInstallMessageHandler(s.previous);
        s.previous = nullptr;
    }
    if (s.file) {
        s.file->flush();
        s.file->close();
        s.file.reset();
    }
}

} // namespace kelm
