#include "updater/updateprefetcher.h"

#include "net/netpolicy.h"
#include "platform/filereplace.h"
#include "platform/namedmutex.h"
#include "platform/processes.h"
#include "updater/updatelimits.h"
#include "updater/updatenet.h"
#include "updater/updaterfolder.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStorageInfo>

#include <limits>

namespace kelm {
namespace {

constexpr int kTickMs = 100;
constexpr qint64 kBudgetPerTick = 102400;
constexpr qint64 kBudgetCap = 204800;
constexpr qint64 kReadBuffer = 262144;
constexpr qint64 kDrainChunk = 102400;
constexpr qint64 kHashSlice = 4194304;
constexpr qint64 kCheckpointBytes = 1048576;
constexpr int kMaxRetries = 3;
constexpr qint64 kMiB = 1048576;

qint64 saturatingAdd(qint64 a, qint64 b)
{
    return b > 0 && a > std::numeric_limits<qint64>::max() - b ? std::numeric_limits<qint64>::max() : a + b;
}

} // namespace

void waitForRunningPrefetch(int timeoutMs)
{
    auto mutex = platform::NamedMutex::open(QLatin1String(kPrefetchMutexName));
    if (!mutex)
        return;
    qInfo() << "[Update] dang co luot tai san chay -> cho no dung, toi da" << timeoutMs / 1000 << "giay";
    if (mutex->lock(timeoutMs))
        mutex->unlock();
}

UpdatePrefetcher::UpdatePrefetcher(QObject* parent)
    : QObject(parent), m_network(new QNetworkAccessManager(this))
{
    netpolicy::forceAccessible(m_network);
    m_stallTimer.setSingleShot(true);
    m_stallTimer.setInterval(m_stallMs);
    m_tickTimer.setInterval(kTickMs);
    // Named, so that the throttle can be checked tick by tick.
    m_tickTimer.setParent(this);
    m_tickTimer.setObjectName(QStringLiteral("prefetchTick"));
    connect(&m_stallTimer, &QTimer::timeout, this, &UpdatePrefetcher::onStalled);
    connect(&m_tickTimer, &QTimer::timeout, this, &UpdatePrefetcher::onTick);
}

UpdatePrefetcher::~UpdatePrefetcher()
{
    stop();
    m_instanceMutex.reset();
    m_process.reset();
}

void UpdatePrefetcher::setLimits(qint64 capBytes, qint64 freeFloorBytes)
{
    m_capBytes = capBytes;
    m_freeFloorBytes = freeFloorBytes;
}

void UpdatePrefetcher::watchAppProcess(std::unique_ptr<platform::ProcessHandle> process, int intervalMs)
{
    m_process = std::move(process);
    if (!m_processTimer) {
        m_processTimer = new QTimer(this);
        connect(m_processTimer, &QTimer::timeout, this, &UpdatePrefetcher::checkAppProcess);
    }
    m_processTimer->start(intervalMs);
}

bool UpdatePrefetcher::readConfig()
{
    return UpdateManifest::readConfig(updaterFolder(), &m_manifestUrl, &m_baseUrl);
}

bool UpdatePrefetcher::acquireInstanceMutex()
{
    if (m_instanceMutex)
        return true;
    platform::NamedMutex::CreateResult result;
    auto mutex = platform::NamedMutex::create(QLatin1String(kPrefetchMutexName), true, &result);
    if (!mutex || result != platform::NamedMutex::CreateResult::Created)
        return false;
    m_instanceMutex = std::move(mutex);
    return true;
}

bool UpdatePrefetcher::start()
{
    if (m_state != Idle)
        return false;
    m_stopped = false;
    if (!readConfig())
        return false;
    if (!acquireInstanceMutex()) {
        qInfo() << "[UpdatePrefetch] mot luot tai khac dang chay -> bo qua";
        return false;
    }
    m_doneCount = 0;
    m_leftCount = 0;
    m_stateRecord = UpdateCacheState();
    m_state = ManifestRequest;
    sendManifestRequest(m_manifestUrl, kMaxManifestBytes);
    return true;
}

void UpdatePrefetcher::sendManifestRequest(const QString& url, qint64 maxBytes)
{
    QNetworkReply* reply = sendUpdateGet(m_network, updateRequest(url));
    m_reply = reply;
    connect(reply, &QNetworkReply::finished, this, &UpdatePrefetcher::onManifestReply);
    // A manifest or signature is small: a longer answer is cut off, not kept.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply, maxBytes](qint64 received, qint64) {
        if (received > maxBytes)
            reply->abort();
    });
    m_stallTimer.start(m_stallMs);
}

void UpdatePrefetcher::requestSignature()
{
    m_state = SignatureRequest;
    sendManifestRequest(m_manifestUrl + QStringLiteral(".sig"), kMaxSignatureBytes);
}

void UpdatePrefetcher::onManifestReply()
{
    m_stallTimer.stop();
    QNetworkReply* reply = m_reply;
    if (!reply)
        return;
    m_reply = nullptr;
    reply->deleteLater();
    if (m_stopped)
        return;
    const qint64 bound = m_state == ManifestRequest ? kMaxManifestBytes : kMaxSignatureBytes;
    if (reply->error() != QNetworkReply::NoError || reply->bytesAvailable() > bound) {
        const QString error = reply->error() != QNetworkReply::NoError ? reply->errorString()
                                                                       : QStringLiteral("body too large");
        finish(QStringLiteral("tai manifest/sig hong -> thoi (updater se tu tai): ") + error);
        return;
    }
    if (m_state == ManifestRequest) {
        m_rawManifest = reply->readAll();
        requestSignature();
        return;
    }
    const QByteArray signature = reply->readAll();
    if (!UpdateManifest::verifySignature(m_rawManifest, signature)) {
        finish(QStringLiteral("CHU KY MANIFEST SAI -> khong tai san gi ca"));
        return;
    }
    if (!UpdateManifest::parse(m_rawManifest, &m_manifest)) {
        finish(QStringLiteral("manifest hong"));
        return;
    }
    QString reason;
    if (!UpdateManifest::checkTarget(m_manifest, &reason)) {
        finish(QStringLiteral("manifest khong danh cho ban nay: ") + reason);
        return;
    }
    UpdateCache::storeManifest(m_manifest.fullVersion, m_rawManifest, signature);
    beginDownloads();
}

void UpdatePrefetcher::beginDownloads()
{
    const QString version = m_manifest.fullVersion;
    UpdateCache::pruneOtherVersions(version);

    UpdateManifest installed;
    const bool haveInstalled = UpdateManifest::readInstalled(updaterFolder(), &installed);
    if (haveInstalled && m_manifest.buildNumber >= 0 && installed.buildNumber >= m_manifest.buildNumber) {
        finish(QStringLiteral("da moi nhat -> khong co gi de tai san"));
        return;
    }
    const QList<UpdateManifestEntry> candidates =
        haveInstalled ? UpdateManifest::changedSince(m_manifest, installed) : m_manifest.files;

    qint64 need = 0;
    m_fetchList.clear();
    for (const UpdateManifestEntry& e : candidates) {
        if (!UpdateCache::completedFile(version, e).isEmpty()) {
            ++m_doneCount;
            continue;
        }
        m_fetchList.append(e);
        need = saturatingAdd(need, qMax<qint64>(0, e.size - UpdateCache::partSize(version, e)));
    }
    if (m_fetchList.isEmpty()) {
        finish(QStringLiteral("kho tam da du cho ") + version);
        return;
    }
    if (need > m_capBytes) {
        finish(QStringLiteral("can tai %1 MB > tran %2 MB -> de updater lo")
                   .arg(need / kMiB)
                   .arg(m_capBytes / kMiB));
        return;
    }
    QDir().mkpath(UpdateCache::rootDir());
    const QStorageInfo volume(UpdateCache::rootDir());
    if (volume.isValid() && volume.isReady() && volume.bytesAvailable() > 0 &&
        volume.bytesAvailable() - need < m_freeFloorBytes) {
        finish(QStringLiteral("dia con it cho -> khong tai san"));
        return;
    }

    m_stateRecord.fullVersion = version;
    m_stateRecord.buildNumber = m_manifest.buildNumber;
    m_stateRecord.baseUrl = m_baseUrl;
    for (const UpdateManifestEntry& e : m_fetchList)
        m_stateRecord.files.append({e.path, e.size, e.sha256, UpdateCache::partSize(version, e), false});
    checkpoint(true);
    qInfo().noquote() << "[UpdatePrefetch] bat dau" << version << "-" << m_fetchList.size() << "file,"
                      << need / kMiB << "MB";
    m_index = -1;
    startNextFile();
}

void UpdatePrefetcher::checkAppProcess()
{
    if (!m_process || !m_process->waitForEnd(0))
        return;
    if (m_processTimer)
        m_processTimer->stop();
    qInfo() << "[UpdatePrefetch] app da dong -> dung tai";
    stop();
}

void UpdatePrefetcher::onStalled()
{
    qWarning() << "[UpdatePrefetch] dung im qua" << m_stallMs / 1000 << "giay";
    if (QNetworkReply* reply = m_reply) {
        m_reply = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
    if (m_state == Downloading)
        fileDone(false);
    else
        finish(QStringLiteral("mang dung im -> bo luot nay"));
}

void UpdatePrefetcher::dropTransfer()
{
    if (QNetworkReply* reply = m_reply) {
        m_reply = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
    if (m_part) {
        m_part->flush();
        m_part->close();
        m_part.reset();
    }
    m_partOpen = false;
    m_verifyFile.reset();
    m_verifyHash.reset();
}

void UpdatePrefetcher::stop()
{
    if (m_state == Idle)
        return;
    m_stopped = true;
    m_tickTimer.stop();
    m_stallTimer.stop();
    dropTransfer();
    checkpoint(true);
    const int remaining = m_index >= 0 ? m_fetchList.size() - m_index : m_fetchList.size();
    qInfo() << "[UpdatePrefetch] dung - xong" << m_doneCount << "file, con" << remaining;
    m_state = Idle;
    m_instanceMutex.reset();
    emit finished();
}

void UpdatePrefetcher::finish(const QString& reason)
{
    m_tickTimer.stop();
    m_stallTimer.stop();
    if (m_processTimer)
        m_processTimer->stop();
    dropTransfer();
    checkpoint(true);
    m_state = Idle;
    m_instanceMutex.reset();
    // The pass is over: callbacks still queued for it do nothing.
    m_stopped = true;
    qInfo().noquote() << "[UpdatePrefetch]" << reason;
    emit finished();
}

// ------------------------------------------------------------ file transfers

QString UpdatePrefetcher::currentPart() const
{
    return UpdateCache::partFilePath(m_manifest.fullVersion, currentEntry());
}

void UpdatePrefetcher::scheduleNextFile(int delayMs)
{
    QTimer::singleShot(delayMs, this, [this] { startNextFile(); });
}

void UpdatePrefetcher::startNextFile()
{
    if (m_stopped)
        return;
    ++m_index;
    if (m_index != m_attemptIndex) {
        m_attemptIndex = m_index;
        m_attempts = 0;
    }
    if (m_index >= m_fetchList.size()) {
        finish(QStringLiteral("xong toan bo - %1 file ok, %2 bo lai cho updater")
                   .arg(m_doneCount)
                   .arg(m_leftCount));
        return;
    }
    const UpdateManifestEntry& e = currentEntry();
    const QString part = currentPart();
    if (part.isEmpty()) {
        qWarning() << "[UpdatePrefetch] duong dan khong an toan trong manifest:" << e.path;
        ++m_leftCount;
        scheduleNextFile(0);
        return;
    }
    QDir().mkpath(QFileInfo(part).absolutePath());
    qint64 got = UpdateCache::partSize(m_manifest.fullVersion, e);
    m_state = Downloading;
    m_received = got;
    m_sinceCheckpoint = 0;
    m_partOpen = false;
    m_budget = 0;
    if (e.size > 0) {
        if (got == e.size) {
            qInfo().noquote() << "[UpdatePrefetch]" << e.path << "da du byte tu luot truoc -> chi verify";
            beginVerify();
            return;
        }
        if (got > e.size) {
            QFile::remove(part);
            got = 0;
            m_received = 0;
        }
    }
    QNetworkRequest request = updateRequest(m_baseUrl + e.path);
    if (got < 1) {
        qInfo().noquote() << "[UpdatePrefetch]" << e.path << "tai tu dau" << e.size / 1024 << "KB";
    } else {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(got) + '-');
        qInfo().noquote() << "[UpdatePrefetch]" << e.path << "resume tu" << got << "byte";
    }
    QNetworkReply* reply = sendUpdateGet(m_network, request);
    reply->setReadBufferSize(kReadBuffer);
    m_reply = reply;
    connect(reply, &QNetworkReply::readyRead, this, &UpdatePrefetcher::onFileReadyRead);
    connect(reply, &QNetworkReply::finished, this, &UpdatePrefetcher::onFileReplyFinished);
    m_stallTimer.start(m_stallMs);
    m_tickTimer.start();
}

void UpdatePrefetcher::onTick()
{
    if (m_stopped)
        return;
    if (m_state == Verifying) {
        verifyStep();
    } else if (m_state == Downloading) {
        m_budget = qMin(m_budget + kBudgetPerTick, kBudgetCap);
        onFileReadyRead();
    }
}

void UpdatePrefetcher::onFileReadyRead()
{
    QNetworkReply* reply = m_reply;
    if (!reply || m_stopped)
        return;
    const QString path = currentEntry().path;
    if (!m_partOpen) {
        if (reply->bytesAvailable() <= 0)
            return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        bool fromStart;
        if (status == 200) {
            fromStart = true;
        } else if (status == 206) {
            fromStart = m_received < 1;
        } else {
            qWarning() << "[UpdatePrefetch]" << path << "HTTP" << status << "-> bo file nay";
            fileDone(false);
            return;
        }
        const QString part = currentPart();
        const QFileInfo before(part);
        const qint64 sizeOnDisk = before.isFile() ? before.size() : 0;
        if (fromStart)
            m_received = 0;
        m_part = std::make_unique<QFile>(part);
        if (!m_part->open(QIODevice::WriteOnly | (fromStart ? QIODevice::Truncate : QIODevice::Append))) {
            qWarning() << "[UpdatePrefetch] khong mo duoc" << part;
            m_part.reset();
            fileDone(false);
            return;
        }
        m_partOpen = true;
        if (status == 200 && sizeOnDisk > 0)
            qWarning() << "[UpdatePrefetch] server tra 200 cho request Range -> BO" << sizeOnDisk
                       << "byte da tai, ghi de tu dau";
    }
    while (m_budget >= 1 && reply->bytesAvailable() > 0) {
        const QByteArray data = reply->read(qMin(m_budget, reply->bytesAvailable()));
        if (data.isEmpty())
            break;
        if (m_part->write(data) != data.size()) {
            qWarning() << "[UpdatePrefetch] ghi dia hong -> bo file nay";
            fileDone(false);
            return;
        }
        m_budget -= data.size();
        m_received += data.size();
        m_sinceCheckpoint += data.size();
        m_stallTimer.start(m_stallMs);
    }
    checkpoint(false);
}

void UpdatePrefetcher::onFileReplyFinished()
{
    QNetworkReply* reply = m_reply;
    if (!reply)
        return;
    bool writeFailed = false;
    if (m_partOpen) {
        while (reply->bytesAvailable() > 0) {
            const QByteArray data = reply->read(kDrainChunk);
            if (data.isEmpty())
                break;
            if (m_part->write(data) != data.size()) {
                writeFailed = true;
                break;
            }
            m_received += data.size();
        }
    }
    m_reply = nullptr;
    reply->deleteLater();
    m_stallTimer.stop();
    if (m_stopped)
        return;
    if (writeFailed) {
        qWarning() << "[UpdatePrefetch] ghi dia hong -> bo file nay";
        fileDone(false);
    } else if (reply->error() == QNetworkReply::NoError) {
        beginVerify();
    } else {
        qWarning().noquote() << "[UpdatePrefetch]" << currentEntry().path << "dut o" << m_received
                             << "byte:" << reply->errorString();
        fileDone(false);
    }
}

void UpdatePrefetcher::beginVerify()
{
    if (m_part) {
        m_part->flush();
        m_part->close();
        m_part.reset();
    }
    m_partOpen = false;
    const UpdateManifestEntry& e = currentEntry();
    const QString part = currentPart();
    if (e.size > 0 && QFileInfo(part).size() != e.size) {
        qWarning() << "[UpdatePrefetch]" << e.path << "thieu byte sau khi tai xong -> bo";
        fileDone(false);
        return;
    }
    auto file = std::make_unique<QFile>(part);
    if (!file->open(QIODevice::ReadOnly)) {
        fileDone(false);
        return;
    }
    m_verifyFile = std::move(file);
    m_verifyHash = std::make_unique<QCryptographicHash>(QCryptographicHash::Sha256);
    m_state = Verifying;
    m_tickTimer.start();
}

void UpdatePrefetcher::verifyStep()
{
    if (!m_verifyFile)
        return;
    const QByteArray data = m_verifyFile->read(kHashSlice);
    m_verifyHash->addData(data);
    if (!m_verifyFile->atEnd() && !data.isEmpty())
        return;
    const QString hex = QString::fromLatin1(m_verifyHash->result().toHex());
    m_verifyFile.reset();
    m_verifyHash.reset();

    const UpdateManifestEntry& e = currentEntry();
    const QString part = currentPart();
    if (hex != e.sha256) {
        qWarning().noquote() << "[UpdatePrefetch]" << e.path << "hash lech -> xoa, tai lai";
        QFile::remove(part);
        fileDone(false);
        return;
    }
    const QString complete = UpdateCache::cachedFilePath(m_manifest.fullVersion, e);
    QFile::remove(complete);
    if (!platform::moveFileWriteThrough(part, complete)) {
        qWarning() << "[UpdatePrefetch] khong doi ten duoc" << part;
        fileDone(false);
        return;
    }
    ++m_doneCount;
    qInfo().noquote() << "[UpdatePrefetch]" << e.path << "xong (" << m_index + 1 << "/" << m_fetchList.size()
                      << ")";
    for (UpdateCacheStateEntry& s : m_stateRecord.files) {
        if (s.path == e.path) {
            s.got = e.size;
            s.done = true;
        }
    }
    checkpoint(true);
    fileDone(true);
}

void UpdatePrefetcher::fileDone(bool ok)
{
    m_tickTimer.stop();
    dropTransfer();
    if (!ok) {
        if (m_attempts < kMaxRetries && !m_stopped) {
            --m_index;
            ++m_attempts;
            scheduleNextFile(m_retryDelayMs);
            return;
        }
        ++m_leftCount;
    }
    if (m_stopped)
        return;
    scheduleNextFile(0);
}

void UpdatePrefetcher::checkpoint(bool force)
{
    if (m_stateRecord.fullVersion.isEmpty())
        return;
    if (!force && m_sinceCheckpoint < kCheckpointBytes)
        return;
    m_sinceCheckpoint = 0;
    if (m_part && m_partOpen)
        m_part->flush();
    if (m_index >= 0 && m_index < m_fetchList.size()) {
        const QString path = currentEntry().path;
        for (UpdateCacheStateEntry& s : m_stateRecord.files) {
            if (s.path == path && !s.done)
                s.got = m_received;
        }
    }
    UpdateCache::writeState(m_stateRecord);
}

} // namespace kelm
