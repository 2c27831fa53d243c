#include "game/cachecleaner.h"

#include "core/i18n.h"
#include "game/flashlso.h"
#include "net/netpolicy.h"
#include "platform/programpath.h"

#include <QAbstractNetworkCache>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QTimer>
#include <QWebSettings>

#include <memory>

namespace kelm {

namespace {

const QString KeptFlashEntry = QStringLiteral("macromedia.com");

// A link is removed itself, never what it points to.
bool removeEntry(const QFileInfo& entry)
{
    if (entry.isDir() && !entry.isSymLink())
        return QDir(entry.absoluteFilePath()).removeRecursively();
    return QFile::remove(entry.absoluteFilePath());
}

QFileInfoList allEntries(const QDir& dir, const QStringList& nameFilters = {})
{
    return dir.entryInfoList(nameFilters,
                             QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

CacheCleaner::CacheCleaner(QObject* parent)
    : QObject(parent), m_internetStep(defaultInternetCacheStep()), m_dnsStep(defaultDnsStep())
{
}

CacheCleaner::~CacheCleaner()
{
    // The child process outlives this object's own destructor; its last
    // signals must not reach a half-destroyed cleaner.
    if (m_process) {
        m_process->disconnect(this);
        m_process->kill();
    }
}

int CacheCleaner::registerResultType()
{
    static const int id = qRegisterMetaType<Result>("kelm::CacheCleaner::Result");
    return id;
}

CacheCleaner::ExternalStep CacheCleaner::defaultInternetCacheStep()
{
    return {QStringLiteral("RunDll32.exe"),
            {QStringLiteral("InetCpl.cpl,ClearMyTracksByProcess"), QStringLiteral("10")},
            QStringLiteral("ClearMyTracksByProcess"),
            180000};
}

CacheCleaner::ExternalStep CacheCleaner::defaultDnsStep()
{
    return {QStringLiteral("ipconfig"),
            {QStringLiteral("/flushdns")},
            QStringLiteral("ipconfig /flushdns"),
            30000};
}

QStringList CacheCleaner::flashDataDirectories()
{
    QStringList dirs;
    for (const char* var : {"APPDATA", "LOCALAPPDATA"}) {
        const QString base = qEnvironmentVariable(var);
        if (base.isEmpty())
            continue;
        dirs << base + QStringLiteral("/Adobe/Flash Player")
             << base + QStringLiteral("/Macromedia/Flash Player");
    }
    return dirs;
}

void CacheCleaner::start()
{
    if (m_busy)
        return;
    m_busy = true;
    m_result = Result();
    runWebkitStep();
}

void CacheCleaner::runWebkitStep()
{
    emit progress(i18n::tr(QStringLiteral("cache.step.webkit")));
    QWebSettings::clearMemoryCaches();
    QWebSettings::clearIconDatabase();
    if (m_networkManager) {
        if (QAbstractNetworkCache* cache = m_networkManager->cache())
            cache->clear();
        // The game may still be loading through this manager; dropping its
        // connections under a running request would leave that request hanging.
        netpolicy::dropIdleConnections(m_networkManager);
    }
    runInternetCacheStep();
}

void CacheCleaner::runInternetCacheStep()
{
    emit progress(i18n::tr(QStringLiteral("cache.step.wininet")));
    runStep(m_internetStep, &CacheCleaner::runDnsStep);
}

void CacheCleaner::runDnsStep()
{
    emit progress(i18n::tr(QStringLiteral("cache.step.dns")));
    runStep(m_dnsStep, &CacheCleaner::runFlashStep);
}

// Whichever of the process's reports or the time limit comes first ends the
// step; the shared flag keeps the later ones from recording or moving on again.
void CacheCleaner::runStep(const ExternalStep& step, Continuation next)
{
    auto* process = new QProcess(this);
    m_process = process;
    auto done = std::make_shared<bool>(false);
    const QString label = step.label;

    auto complete = [this, process, done, next] {
        *done = true;
        m_process = nullptr;
        process->disconnect(this);
        process->deleteLater();
        (this->*next)();
    };
    connect(process, &QProcess::errorOccurred, this, [this, done, label, complete](QProcess::ProcessError) {
        if (*done)
            return;
        qWarning().noquote() << "[cache] không chạy được:" << label;
        m_result.failedSteps << label;
        complete();
    });
    connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this, done, label, complete](int exitCode, QProcess::ExitStatus status) {
                if (*done)
                    return;
                if (status == QProcess::CrashExit || exitCode != 0) {
                    qWarning().noquote() << "[cache] bước lỗi:" << label << "exit" << exitCode;
                    m_result.failedSteps << label;
                }
                complete();
            });
    QTimer::singleShot(step.timeLimitMs, this, [this, process, done, label, complete] {
        if (*done)
            return;
        qWarning().noquote() << "[cache] quá giờ:" << label;
        m_result.failedSteps << label;
        process->kill();
        complete();
    });
    process->start(platform::programFileName(step.program), step.arguments);
}

void CacheCleaner::runFlashStep()
{
    emit progress(i18n::tr(QStringLiteral("cache.step.flash")));
    for (const QString& dir : flashDataDirectories())
        removeFlashData(dir);
    flashlso::applyStorageDefaults();
    const QString temp = qEnvironmentVariable("TEMP");
    if (!temp.isEmpty())
        removeTemporaryFlashFiles(temp);
    m_busy = false;
    emit finished(m_result);
}

void CacheCleaner::removeFlashData(const QString& dir)
{
    const QFileInfo folder(dir);
    // Emptying it would empty whatever the link points to.
    if (folder.isSymLink()) {
        qWarning().noquote() << "[cache] bỏ qua thư mục là liên kết:" << dir;
        return;
    }
    if (!folder.isDir())
        return;
    for (const QFileInfo& entry : allEntries(QDir(dir))) {
        if (entry.fileName().compare(KeptFlashEntry, Qt::CaseInsensitive) == 0)
            continue;
        if (removeEntry(entry))
            ++m_result.removedFlashItems;
        else
            qInfo().noquote() << "[cache] không xoá được" << entry.absoluteFilePath();
    }
}

// Names match without regard to case, as on the player's own platform.
// "FlashTmp*" may be a file or a folder; "fla*.tmp" is removed only as a
// file, so a folder of another program that happens to match stays.
void CacheCleaner::removeTemporaryFlashFiles(const QString& dir)
{
    const QDir temp(dir);
    const QFileInfoList entries = allEntries(temp, {QStringLiteral("FlashTmp*"), QStringLiteral("fla*.tmp")});
    for (const QFileInfo& entry : entries) {
        if (entry.isDir() && !entry.fileName().startsWith(QStringLiteral("FlashTmp"), Qt::CaseInsensitive))
            continue;
        if (removeEntry(entry))
            ++m_result.removedFlashItems;
    }
}

} // namespace kelm
