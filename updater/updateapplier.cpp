/*
 * Runs one update pass over a program folder. run() first repairs whatever an interrupted earlier
 * apply left behind, then reads the update config and fetches the manifest and its .sig with
 * size-capped, retried GETs; it stops unless the signature and target checks pass. It compares the
 * manifest with the installed one and with on-disk hashes, then stages each changed file under
 * .staging. A staged file comes from the cache, a resumed partial download or a fresh download,
 * and each is hash-checked. applyStaged journals every path it will touch, replaces files while
 * keeping .bak copies, and then commits or rolls back; recoverInterruptedApply reads that journal
 * and leftover .bak files at the next start.
 */
#include "updater/updateapplier.h"

#include "core/outsidejson.h"
#include "platform/filereplace.h"
#include "updater/updatecache.h"
#include "updater/updatelimits.h"
#include "updater/updatenet.h"

#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QTimer>

namespace kelm {
namespace {

// Largest piece read from a reply per write in downloadToFile, so a big readyRead batch is written
// in several 256 KiB pieces.
constexpr qint64 kChunkBytes = 262144;

// A staged copy of a cached file. Unlike QFile::copy it does not flush the
// copy to disk: each staged file is flushed once, when it is moved into place.
bool copyFile(const QString& from, const QString& to)
{
    QFile in(from);
    QFile out(to);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // One 1 MiB buffer is reused for every read; only the first n bytes of each read are written.
    QByteArray chunk(1048576, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(chunk.data(), chunk.size());
        // read returns 0 at end of file and -1 on error, so success needs a clean end and a
        // flushed write buffer.
        if (n <= 0)
            return n == 0 && out.flush();
        if (out.write(chunk.constData(), n) != n)
            return false;
    }
}

// Runs a local loop until the reply finishes; `idle` ms without a progress
// notice aborts it. `onProgress` sees each notice.
template <typename Signal, typename Handler>
void waitForReply(QNetworkReply* reply, int idleMs, Signal progressSignal, Handler onProgress)
{
    QEventLoop loop;
    QTimer idle;
    idle.setSingleShot(true);
    // finished quits the loop, and the idle timer aborts the reply; an aborted reply also
    // finishes, so the loop ends either way.
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&idle, &QTimer::timeout, reply, &QNetworkReply::abort);
    // Each progress notice restarts the idle window before onProgress runs, so only a stall hits
    // the timeout, not a long transfer.
    QObject::connect(reply, progressSignal, &loop, [&](auto... args) {
        idle.start(idleMs);
        onProgress(args...);
    });
    idle.start(idleMs);
    // A reply that already finished would never emit finished again, so the loop is skipped rather
    // than waiting forever.
    if (!reply->isFinished())
        loop.exec();
    idle.stop();
}

} // namespace

// Takes over the manager passed in the context, or creates one when none was given; every transfer
// of this object uses it.
UpdateApplier::UpdateApplier(UpdateApplyContext context)
    : m_context(std::move(context)), m_network(m_context.network)
{
    // Cleared so the context no longer points at the manager that m_network now owns.
    m_context.network = nullptr;
    if (!m_network)
        m_network = std::make_unique<QNetworkAccessManager>();
}

UpdateApplier::~UpdateApplier() = default;

void UpdateApplier::status(const QString& text) const
{
    if (m_context.status)
        m_context.status(text);
}

QString UpdateApplier::stagingDir() const
{
    return m_context.programFolder + QStringLiteral("/.staging");
}

QString UpdateApplier::installedManifestPath() const
{
    return m_context.programFolder + QStringLiteral("/manifest.json");
}

QString UpdateApplier::targetOf(const QString& manifestPath) const
{
    return m_context.programFolder + QLatin1Char('/') + manifestPath;
}

bool UpdateApplier::readConfig(QString* manifestUrl, QString* baseUrl) const
{
    return UpdateManifest::readConfig(m_context.programFolder, manifestUrl, baseUrl);
}

// Reads a whole body into memory; a negative maxBytes means no limit. The limit is checked twice:
// a progress notice past it aborts the transfer, and the buffered size is checked after the reply
// ends. Example: with maxBytes 1000, a notice of 1500 received aborts, the reply ends with an
// error, and ok becomes false.
QByteArray UpdateApplier::getBytes(const QString& url, bool* ok, qint64 maxBytes)
{
    QNetworkReply* reply = sendUpdateGet(m_network.get(), updateRequest(url));
    waitForReply(reply, m_idleMs, &QNetworkReply::downloadProgress, [&](qint64 received, qint64) {
        if (maxBytes >= 0 && received > maxBytes)
            reply->abort();
    });
    // Deferred deletion keeps the reply readable for the rest of this method.
    reply->deleteLater();
    const bool tooBig = maxBytes >= 0 && reply->bytesAvailable() > maxBytes;
    if (reply->error() != QNetworkReply::NoError || tooBig) {
        qWarning() << "[Update] GET loi" << url
                   << (tooBig ? QStringLiteral("body too large") : reply->errorString());
        *ok = false;
        return {};
    }
    *ok = true;
    return reply->readAll();
}

// At most two attempts; ok and the body come from the last one, and a second failure returns empty
// with ok false.
QByteArray UpdateApplier::getBytesWithRetry(const QString& url, bool* ok, qint64 maxBytes)
{
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const QByteArray body = getBytes(url, ok, maxBytes);
        if (*ok)
            return body;
        if (attempt == 1)
            qWarning() << "[Update] thu lai GET" << url << "lan" << 2;
    }
    *ok = false;
    return {};
}

// Streams a reply into path. With an offset above zero it asks for the rest from that byte and
// appends. The file is opened at the first data, once the HTTP status is known.
bool UpdateApplier::downloadToFile(const QString& url, const QString& path, qint64 offset)
{
    QNetworkRequest request = updateRequest(url);
    if (offset > 0)
        request.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + '-');
    QNetworkReply* reply = sendUpdateGet(m_network.get(), request);

    QFile file(path);
    bool opened = false;
    bool refused = false;
    bool writeError = false;
    auto drain = [&] {
        if (!opened) {
            if (refused || writeError)
                return;
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            QIODevice::OpenMode mode = QIODevice::WriteOnly;
            // 200 carries the whole body, so the file is overwritten even when a range was asked
            // for; 206 with no offset is also written from the start. Example: offset 5000 with
            // status 206 appends after the 5000 bytes already present, while 404 or 416 is
            // refused.
            if (status == 200 || (status == 206 && offset <= 0))
                mode |= QIODevice::Truncate;
            else if (status == 206)
                mode |= QIODevice::Append;
            else {
                // A refused status leaves the file untouched, and because opened stays false the
                // result is false; later notices return at once.
                refused = true;
                return;
            }
            if (!file.open(mode)) {
                writeError = true;
                reply->abort();
                return;
            }
            opened = true;
        }
        // Drains everything buffered so far, in kChunkBytes pieces.
        while (reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(kChunkBytes);
            if (chunk.isEmpty())
                break;
            if (file.write(chunk) != chunk.size()) {
                writeError = true;
                reply->abort();
                return;
            }
        }
    };
    waitForReply(reply, m_idleMs, &QNetworkReply::readyRead, drain);
    // A last drain writes bytes that came with finished. It also opens the file when no readyRead
    // fired, so an empty 200 body yields an empty file and true.
    drain();

    const bool failed = reply->error() != QNetworkReply::NoError;
    if (failed)
        qWarning() << "[Update] GET(file) loi" << url << reply->errorString();
    reply->deleteLater();
    if (opened) {
        if (!file.flush())
            writeError = true;
        file.close();
    }
    // Success needs no network error, an opened file and no write or flush error.
    return !failed && opened && !writeError;
}

// Each check must pass before the next: a body within kMaxManifestBytes, a non-empty signature at
// manifestUrl plus .sig, a signature over the exact raw bytes, a parse, and the target check.
// rawBytes keeps the signed bytes, which are later written as the installed manifest.
bool UpdateApplier::fetchManifest(const QString& manifestUrl, UpdateManifest* manifest, QByteArray* rawBytes)
{
    bool ok = false;
    *rawBytes = getBytesWithRetry(manifestUrl, &ok, kMaxManifestBytes);
    // An empty manifest body counts as a failed download.
    if (!ok || rawBytes->isEmpty()) {
        qWarning() << "[Update] tai manifest that bai -> chay ban hien tai";
        return false;
    }
    const QByteArray signature =
        getBytesWithRetry(manifestUrl + QStringLiteral(".sig"), &ok, kMaxSignatureBytes);
    if (!ok || signature.isEmpty()) {
        qWarning() << "[Update] tai .sig that bai -> chay ban hien tai";
        return false;
    }
    if (!UpdateManifest::verifySignature(*rawBytes, signature)) {
        qWarning() << "[Update] CHU KY MANIFEST SAI -> KHONG ap, chay ban hien tai";
        return false;
    }
    if (!UpdateManifest::parse(*rawBytes, manifest)) {
        qWarning() << "[Update] manifest hong";
        return false;
    }
    QString reason;
    if (!UpdateManifest::checkTarget(*manifest, &reason)) {
        qWarning().noquote() << "[Update] MANIFEST KHONG DANH CHO BAN NAY:" << reason
                             << "-> KHONG ap, chay ban hien tai";
        return false;
    }
    return true;
}

// Fills a fresh staging tree with one hash-verified copy per changed entry and appends (staged
// path, manifest path) pairs. Any entry that cannot be obtained and verified removes the whole
// tree and returns false, so staged is only usable on true.
bool UpdateApplier::stageFiles(const QList<UpdateManifestEntry>& changed, const QString& baseUrl,
                               const QString& version, StagedList* staged)
{
    const QString dir = stagingDir();
    // Leftovers from an earlier run are removed so no stale file can be taken for a staged one.
    removeTree(dir);
    QDir().mkpath(dir);
    int fromCache = 0;
    auto abandon = [&](const UpdateManifestEntry& e) {
        qWarning() << "[Update] tai" << e.path << "that bai -> huy, chay ban hien tai";
        removeTree(dir);
        return false;
    };

    for (const UpdateManifestEntry& e : changed) {
        const QString dst = dir + QLatin1Char('/') + e.path;
        const QString address = baseUrl + e.path;
        QDir().mkpath(QFileInfo(dst).absolutePath());

        // A completed cache copy is staged as is; the copy is not hashed again here. If the copy
        // fails, the entry goes on to the download path.
        const QString complete = UpdateCache::completedFile(version, e);
        if (!complete.isEmpty()) {
            QFile::remove(dst);
            if (copyFile(complete, dst)) {
                ++fromCache;
                staged->append({dst, e.path});
                continue;
            }
            qWarning() << "[Update] khong chep duoc tu kho tam" << e.path << "-> tai lai";
        }

        bool downloaded = false;
        const QString part = UpdateCache::partFilePath(version, e);
        const qint64 partSize = UpdateCache::partSize(version, e);
        // A part file is resumed only when it is shorter than the expected size, or when the entry
        // has no size (below 1). Example: with size 10000 and a 4000-byte part, the part is copied
        // and bytes=4000- is requested; a 10000-byte part falls through to a full download.
        if (partSize > 0 && (e.size < 1 || partSize < e.size)) {
            QFile::remove(dst);
            if (copyFile(part, dst)) {
                qInfo() << "[Update]" << e.path << "noi tiep tu kho tam:" << partSize << "byte";
                if (downloadToFile(address, dst, partSize)) {
                    downloaded = true;
                } else {
                    // A failed resume restarts from byte zero; if that fails too, staging is
                    // abandoned.
                    qWarning() << "[Update] tai tiep" << e.path << "that bai -> thu lai tu dau";
                    QFile::remove(dst);
                    if (!downloadToFile(address, dst, 0))
                        return abandon(e);
                    downloaded = true;
                }
            }
        }
        // Also reached when no part applies or when copying the part failed.
        if (!downloaded && !downloadToFile(address, dst, 0))
            return abandon(e);

        if (UpdateManifest::fileSha256(dst) == e.sha256) {
            staged->append({dst, e.path});
            continue;
        }
        qWarning() << "[Update] hash lech" << e.path << "-> bo phan da co, tai lai tu dau";
        // The part file goes too, so a bad prefix is never resumed again. One full redownload then
        // gets one more hash check.
        if (!part.isEmpty())
            QFile::remove(part);
        QFile::remove(dst);
        if (downloadToFile(address, dst, 0) && UpdateManifest::fileSha256(dst) == e.sha256) {
            staged->append({dst, e.path});
            continue;
        }
        qWarning() << "[Update] hash van lech" << e.path << "-> huy";
        removeTree(dir);
        return false;
    }
    qInfo() << "[Update] dung" << fromCache << "/" << changed.size() << "file tu kho tam";
    return true;
}

UpdateOutcome UpdateApplier::run()
{
    // Recovery runs first, so a half-applied folder is repaired even when there is no config or
    // network.
    recoverInterruptedApply();
    QString manifestUrl;
    QString baseUrl;
    if (!readConfig(&manifestUrl, &baseUrl)) {
        qInfo() << "[Update] khong co updater.conf -> bo qua update";
        return UpdateOutcome::NotConfigured;
    }
    status(QStringLiteral("Đang kiểm tra cập nhật…"));
    UpdateManifest manifest;
    QByteArray raw;
    if (!fetchManifest(manifestUrl, &manifest, &raw))
        return UpdateOutcome::ManifestUnavailable;

    const QString version = manifest.fullVersion;
    // Cached pieces for any other version are dropped; only this version's cache can be reused.
    UpdateCache::pruneOtherVersions(version);

    UpdateManifest installed;
    if (UpdateManifest::readInstalled(m_context.programFolder, &installed)) {
        // Build numbers decide when both are non-negative, and an installed build equal to or
        // above the manifest's counts as current; for example, installed 120 against manifest 118
        // is never downgraded. Otherwise equal, non-empty fullVersion strings decide.
        const bool latest = manifest.buildNumber >= 0 && installed.buildNumber >= 0
                                ? installed.buildNumber >= manifest.buildNumber
                                : !version.isEmpty() && version == installed.fullVersion;
        if (latest) {
            qInfo() << "[Update] da moi nhat:" << version;
            UpdateCache::clear();
            return UpdateOutcome::UpToDate;
        }
    }

    // Even for a new version, only files whose disk content differs are fetched; when none differ,
    // just the manifest is written.
    const QList<UpdateManifestEntry> changed =
        UpdateManifest::changedOnDisk(manifest, m_context.programFolder);
    if (changed.isEmpty()) {
        writeInstalledManifest(raw);
        qInfo() << "[Update] hash khop het, dong bo manifest ->" << version;
        UpdateCache::clear();
        return UpdateOutcome::UpToDate;
    }

    status(QStringLiteral("Đang tải bản cập nhật (%1 tệp)…").arg(changed.size()));
    StagedList staged;
    if (!stageFiles(changed, baseUrl, version, &staged))
        return UpdateOutcome::Failed;

    status(QStringLiteral("Đang áp bản cập nhật…"));
    const bool applied = applyStaged(staged, raw);
    // Staging is removed whether or not the apply succeeded.
    removeTree(stagingDir());
    if (!applied) {
        // Files left only in their backup are put back before anything is reported.
        if (!m_rollbackComplete)
            recoverInterruptedApply();
        return UpdateOutcome::Failed;
    }
    UpdateCache::clear();
    status(QStringLiteral("Cập nhật hoàn tất."));
    qInfo() << "[Update] CAP NHAT THANH CONG ->" << version;
    return UpdateOutcome::Updated;
}

// ------------------------------------------------------------ replacement

bool UpdateApplier::replaceWithBackup(const QString& newFile, const QString& target, const QString& backup)
{
    // Tries the platform's single-call replace first. On failure it falls back to two renames: the
    // target to the backup, then the new file to the target. If the second rename fails, the
    // backup is moved back so the target keeps its old content.
    quint32 e1 = 0;
    if (platform::replaceFileWithBackup(target, newFile, backup, &e1))
        return true;
    quint32 e2 = 0;
    // Read before the target is renamed away, because after that nothing is left at target to read
    // from.
    const QFileDevice::Permissions mode = QFile::permissions(target);
    if (!platform::moveFileWriteThrough(target, backup, &e2)) {
        qWarning() << "[Update] ReplaceFile hong err=" << e1 << "va doi ten -> .bak cung hong err=" << e2
                   << "(32=file dang bi giu, 5=khong du quyen/AV)";
        return false;
    }
    QFile::setPermissions(newFile, mode);
    if (platform::moveFileWriteThrough(newFile, target, &e2)) {
        qWarning() << "[Update] ReplaceFile hong err=" << e1 << "-> da lui ve doi ten hai buoc, OK";
        return true;
    }
    platform::moveFileWriteThrough(backup, target);
    qWarning() << "[Update] ReplaceFile hong err=" << e1 << "va ghi ban moi cung hong err=" << e2;
    return false;
}

QString UpdateApplier::journalPath() const
{
    return m_context.programFolder + QStringLiteral("/.update-journal");
}

// The journal names every file an apply touches before the first one is
// touched, and is marked committed once all are in place: a run cut short is
// then rolled back whole, or finished whole, never left half way.
bool UpdateApplier::writeJournal(const QList<PlanEntry>& plan, bool committed)
{
    QJsonArray files;
    for (const PlanEntry& e : plan)
        files.append(QJsonObject{{QStringLiteral("path"), e.path}, {QStringLiteral("added"), e.added}});
    const QJsonObject o{
        {QStringLiteral("state"), committed ? QStringLiteral("committed") : QStringLiteral("replacing")},
        {QStringLiteral("files"), files}};
    // The same plan is written twice through writeFileAtomically: first as replacing, then as
    // committed.
    return platform::writeFileAtomically(journalPath(), QJsonDocument(o).toJson(QJsonDocument::Compact));
}

bool UpdateApplier::readJournal(QList<PlanEntry>* plan, bool* committed) const
{
    QFile f(journalPath());
    // A journal that is unreadable, larger than kMaxManifestBytes or in an unknown state counts as
    // none; recovery then deletes it.
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxManifestBytes)
        return false;
    const QJsonObject o = outsidejson::readObject(f.readAll());
    const QString state = o.value(QStringLiteral("state")).toString();
    if (state != QLatin1String("committed") && state != QLatin1String("replacing"))
        return false;
    *committed = state == QLatin1String("committed");
    for (const QJsonValue& v : o.value(QStringLiteral("files")).toArray()) {
        const QJsonObject e = v.toObject();
        // Paths that safeRelativePath empties are skipped, so rollback never acts on them.
        const QString path = UpdateManifest::safeRelativePath(e.value(QStringLiteral("path")).toString());
        if (!path.isEmpty())
            plan->append({path, e.value(QStringLiteral("added")).toBool()});
    }
    return true;
}

// Replaced files come back from their .bak and added files are deleted; an entry that is neither
// added nor backed up is left alone. Example: for a.dll replaced and b.dll added, a.dll.bak is
// moved onto a.dll and b.dll is removed. A failure makes the result false, but later entries are
// still tried.
bool UpdateApplier::rollBack(const QList<PlanEntry>& plan, int* restored)
{
    bool complete = true;
    for (const PlanEntry& e : plan) {
        const QString target = targetOf(e.path);
        const QString backup = target + QStringLiteral(".bak");
        if (!e.added && QFileInfo::exists(backup)) {
            if (platform::moveFileWriteThrough(backup, target)) {
                // A backup that is a second name of the target survives the rename.
                QFile::remove(backup);
                if (restored)
                    ++*restored;
            } else {
                complete = false;
            }
        } else if (e.added && QFileInfo::exists(target) && !QFile::remove(target)) {
            complete = false;
        }
    }
    return complete;
}

bool UpdateApplier::applyStaged(const StagedList& staged, const QByteArray& manifestBytes)
{
    // Reset for each apply; only a rollback that leaves files unrestored clears it.
    m_rollbackComplete = true;
    const QString& own = m_context.ownFileName;
    auto isSelf = [&](const QString& path) {
        return !own.isEmpty() && own.compare(path, Qt::CaseInsensitive) == 0;
    };
    QList<PlanEntry> plan;
    for (const auto& s : staged) {
        // added is recorded before anything moves, so rollback deletes exactly the files this
        // apply created. The updater's own file stays out of the plan and is never rolled back.
        if (!isSelf(s.second))
            plan.append({s.second, !QFileInfo::exists(targetOf(s.second))});
    }
    // The installed manifest is one more file of the unit: it changes with the
    // files it describes, or not at all.
    if (!manifestBytes.isEmpty())
        plan.append({QStringLiteral("manifest.json"), !QFileInfo::exists(installedManifestPath())});
    // No file is touched until the uncommitted journal is on disk. An empty plan, such as a
    // self-update alone, writes no journal.
    if (!plan.isEmpty() && !writeJournal(plan, false)) {
        qWarning() << "[Update] khong ghi duoc nhat ky ap -> huy, chay ban hien tai";
        return false;
    }
    // After a complete rollback the journal is deleted. Otherwise it stays as replacing so
    // recovery can finish the rollback, and run calls recovery at once when m_rollbackComplete is
    // false.
    auto rollback = [&] {
        qWarning() << "[Update] ap that bai -> ROLLBACK";
        if (rollBack(plan)) {
            QFile::remove(journalPath());
        } else {
            m_rollbackComplete = false;
            qWarning() << "[Update] ROLLBACK chua tron -> lan chay sau khoi phuc tiep";
        }
        return false;
    };

    // Replacements are flushed folder by folder before the commit, not one by one.
    QSet<QString> folders;
    for (const auto& s : staged) {
        const QString target = targetOf(s.second);
        if (isSelf(s.second)) {
            // The new updater is moved to ownFileName plus .new beside the running one; a failed
            // move is only logged and does not stop the apply.
            const QString pending = own + QStringLiteral(".new");
            // A download is not executable: the copy takes the running updater's bits.
            QFile::setPermissions(s.first, QFile::permissions(targetOf(own)));
            if (!platform::moveFileWriteThrough(s.first, targetOf(pending)))
                qWarning() << "[Update] ghi" << pending << "that bai (bo qua self-update)";
            continue;
        }
        QDir().mkpath(QFileInfo(target).absolutePath());
        // A new file needs a single move and no backup; the plan marks it added, so a rollback
        // deletes it.
        if (!QFileInfo::exists(target)) {
            quint32 error = 0;
            if (!platform::moveFileWriteThrough(s.first, target, &error)) {
                qWarning() << "[Update] them moi" << s.second << "that bai, GetLastError=" << error;
                return rollback();
            }
            continue;
        }
        if (!replaceWithBackup(s.first, target, target + QStringLiteral(".bak"))) {
            qWarning() << "[Update] thay" << s.second << "that bai";
            return rollback();
        }
        folders.insert(QFileInfo(target).absolutePath());
    }
    // Written after every file is in place; a failure here is logged inside installManifest and
    // does not roll anything back.
    if (!manifestBytes.isEmpty())
        installManifest(manifestBytes);
    // Nothing was journaled, so there is nothing to commit.
    if (plan.isEmpty())
        return true;
    for (const QString& folder : qAsConst(folders))
        platform::syncFolderEntries(folder);
    // The committed journal's own flush of the program folder covers the manifest.
    if (!writeJournal(plan, true))
        return rollback();
    // Backups are removed only after the commit is on disk. A cut here leaves a committed journal
    // and .bak files beside existing targets, which recovery deletes.
    for (const PlanEntry& e : plan) {
        if (!e.added)
            QFile::remove(targetOf(e.path) + QStringLiteral(".bak"));
    }
    QFile::remove(journalPath());
    return true;
}

// With a committed journal it only deletes the journal. With a replacing one it rolls back and
// records the result in m_rollbackComplete. It then sweeps every .bak under the program folder.
void UpdateApplier::recoverInterruptedApply()
{
    // A journal that never reached its name was written before anything changed.
    QFile::remove(journalPath() + QStringLiteral(".tmp"));
    QList<PlanEntry> plan;
    bool committed = false;
    // Backups that a rollback still to finish needs, whatever lies at their target.
    QSet<QString> needed;
    if (readJournal(&plan, &committed)) {
        if (committed) {
            QFile::remove(journalPath());
        } else {
            int restored = 0;
            m_rollbackComplete = rollBack(plan, &restored);
            qWarning() << "[Update] lan ap truoc bi cat ngang -> ROLLBACK, khoi phuc" << restored << "file";
            if (m_rollbackComplete) {
                QFile::remove(journalPath());
            } else {
                // While the rollback is unfinished, these backups are kept even when a file sits
                // at their target.
                for (const PlanEntry& e : plan)
                    needed.insert(targetOf(e.path) + QStringLiteral(".bak"));
            }
        }
    } else if (QFileInfo::exists(journalPath())) {
        QFile::remove(journalPath());
    }

    int restored = 0;
    int deleted = 0;
    // Breadth-first walk over the program folder; hidden folders are included and symlinked
    // folders are not followed.
    QStringList folders{m_context.programFolder};
    while (!folders.isEmpty()) {
        const QDir dir(folders.takeFirst());
        for (const QFileInfo& sub :
             dir.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks))
            folders.append(sub.filePath());
        for (const QFileInfo& fi : dir.entryInfoList({QStringLiteral("*.bak")}, QDir::Files)) {
            const QString backup = fi.filePath();
            // Strips the four-character .bak suffix; for example, x/a.dll.bak targets x/a.dll.
            const QString target = backup.left(backup.size() - 4);
            // A backup whose target exists is deleted unless it is needed; a backup with no target
            // is moved back into place.
            if (QFileInfo::exists(target)) {
                if (!needed.contains(backup) && QFile::remove(backup))
                    ++deleted;
            } else if (platform::moveFileWriteThrough(backup, target)) {
                ++restored;
                qWarning() << "[Update] CUU duoc file thieu sau lan ap bi cat ngang:" << target;
            }
        }
    }
    if (restored > 0 || deleted > 0)
        qInfo() << "[Update] don .bak: khoi phuc" << restored << ", don rac" << deleted;
    // What a cut run leaves besides backups: its staged copies and a
    // manifest that never reached its name.
    removeTree(stagingDir());
    QFile::remove(installedManifestPath() + QStringLiteral(".tmp"));
}

void UpdateApplier::writeInstalledManifest(const QByteArray& rawBytes)
{
    // Used when no file changed. Nothing else changes in that case, so no journal is written.
    platform::writeFileAtomically(installedManifestPath(), rawBytes);
}

// Replaces the installed manifest with a backup, as the files it describes. A
// failure is only logged: the new files stay, and the next run's hashes find
// them current.
void UpdateApplier::installManifest(const QByteArray& rawBytes)
{
    const QString target = installedManifestPath();
    const QString fresh = target + QStringLiteral(".tmp"); // a cut run's copy goes at the next start
    QFile f(fresh);
    bool ok = f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(rawBytes) == rawBytes.size() &&
              f.flush();
    f.close();
    // An existing manifest gets a .bak like any replaced file, so the commit deletes it and a
    // rollback of the manifest.json plan entry restores it.
    if (ok && QFileInfo::exists(target))
        ok = replaceWithBackup(fresh, target, target + QStringLiteral(".bak"));
    else if (ok)
        ok = platform::moveFileWriteThrough(fresh, target);
    if (!ok) {
        QFile::remove(fresh);
        qWarning() << "[Update] ghi manifest.json that bai -> ban moi van giu, lan sau so hash";
    }
}

} // namespace kelm
