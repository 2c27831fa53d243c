/*
 * Keeps a listed set of files in the resources folder, each checked by MD5. setResources reads the
 * JSON list, marks a file that is already present with the matching hash as ready, and starts a
 * download for each other entry. Each finished download is checked for size, network error and
 * hash, then written with QSaveFile; a failing download is tried again until its third attempt
 * fails. A generation number taken at each setResources call lets replies for an older list end
 * without touching the new list's sets or counter. allResourcesReady fires once nothing is pending
 * and every listed name is ready with none failed.
 */
#include "net/resourcemanager.h"

#include "net/netpolicy.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

namespace kelm {

namespace {

// Only the last path component names the file; "." and ".." name none, so
// no list entry can point outside the resources folder.
QString fileNamePart(const QString& name)
{
    // Both separators count. For "a/b\\c" the cut is at 3 and the part is "c". With no separator
    // the cut is -1 and the whole name is kept, and a trailing separator leaves an empty part.
    const int cut = qMax(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    const QString part = name.mid(cut + 1);
    if (part == QLatin1String(".") || part == QLatin1String(".."))
        return {};
    return part;
}

QString md5Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

QString fileMd5Hex(QFile& f)
{
    QCryptographicHash h(QCryptographicHash::Md5);
    h.addData(&f);
    return QString::fromLatin1(h.result().toHex());
}

} // namespace

ResourceManager::ResourceManager(QNetworkAccessManager* nam, QObject* parent) : QObject(parent), m_nam(nam) {}

QString ResourceManager::resourcesDir()
{
    const QString dir =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/resources");
    // The folder is created on each call, so callers may write to the returned path at once.
    QDir().mkpath(dir);
    return dir;
}

QString ResourceManager::resourcePath(const QString& name)
{
    return resourcesDir() + QLatin1Char('/') + fileNamePart(name);
}

QString ResourceManager::existingResourcePath(const QString& name)
{
    const QString path = resourcePath(name);
    // An empty file part would make the path the resources folder itself, which exists, so it is
    // rejected before the existence check.
    return !fileNamePart(name).isEmpty() && QFile::exists(path) ? path : QString();
}

bool ResourceManager::allReady() const
{
    // An empty list counts as ready.
    return m_listed.isEmpty() || m_ready.size() == m_listed.size();
}

void ResourceManager::setResources(const QJsonArray& list)
{
    // A new generation makes every reply still in flight for the previous list finish without
    // effect.
    const int gen = ++m_generation;
    m_listed.clear();
    m_ready.clear();
    m_failed.clear();
    m_pending = 0;

    QList<ResourceEntry> toFetch;
    for (const QJsonValue& v : list) {
        if (!v.isObject()) {
            qWarning().noquote() << "[ResourceManager] bo qua entry khong phai object";
            continue;
        }
        const QJsonObject o = v.toObject();
        ResourceEntry e;
        e.name = fileNamePart(o.value(QStringLiteral("name")).toString());
        e.url = o.value(QStringLiteral("url")).toString();
        e.hash = o.value(QStringLiteral("hash")).toString().toLower();
        if (e.name.isEmpty() || e.url.isEmpty() || e.hash.isEmpty()) {
            qWarning().noquote() << "[ResourceManager] bo qua entry thieu field (name/url/hash)";
            continue;
        }
        m_listed.insert(e.name);
        // A file that cannot be opened, or that hashes differently, is fetched again. A match is
        // marked ready at once, so resourceReady may be emitted before this call returns.
        QFile present(resourcePath(e.name));
        if (present.open(QIODevice::ReadOnly) &&
            fileMd5Hex(present).compare(e.hash, Qt::CaseInsensitive) == 0) {
            markReady(e.name);
            continue;
        }
        toFetch.append(e);
    }

    // Pending is set before any download starts, and no reply can finish before control returns to
    // the event loop.
    m_pending = toFetch.size();
    for (const ResourceEntry& e : qAsConst(toFetch))
        download(e, gen);
    // With nothing to fetch, including an empty list, the ready check runs here, because no
    // finished download will run it.
    if (m_pending == 0)
        checkAllReady();
}

void ResourceManager::download(ResourceEntry entry, int gen)
{
    QNetworkRequest req{QUrl(entry.url)};
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    req.setHeader(QNetworkRequest::UserAgentHeader,
                  QStringLiteral("Mozilla/5.0 (Windows NT 10.0; WOW64) KelmTool/1.0"));
    netpolicy::forceAccessible(m_nam);

    QNetworkReply* reply = m_nam->get(req);
    // The timer is a child of the reply and goes with it. When it fires, abort ends the reply with
    // an error, which counts as a failed attempt.
    auto* limit = new QTimer(reply);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, reply, &QNetworkReply::abort);
    limit->start(m_timeoutMs);
    netpolicy::capReplySize(reply, m_maxBytes);
    connect(reply, &QNetworkReply::finished, this, [this, reply, limit, entry, gen]() {
        limit->stop();
        reply->deleteLater();
        // Replies from an earlier generation are dropped here, leaving the current counter and
        // sets alone.
        if (gen == m_generation)
            onDownloadFinished(reply, entry, gen);
    });
}

void ResourceManager::onDownloadFinished(QNetworkReply* reply, ResourceEntry entry, int gen)
{
    // entry is a copy carried through download, so the count follows it across retries: 1 after
    // the first reply, 3 after the third.
    ++entry.attempts;
    if (reply->property(netpolicy::kTooLargeProperty).toBool() || reply->bytesAvailable() > m_maxBytes) {
        retryOrFail(entry, gen, QStringLiteral("Response too large"));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        retryOrFail(entry, gen, reply->errorString());
        return;
    }
    // The hash is checked on the whole body before anything is written, so a body with the wrong
    // hash never replaces the file on disk.
    const QByteArray body = reply->readAll();
    if (md5Hex(body).compare(entry.hash, Qt::CaseInsensitive) != 0) {
        retryOrFail(entry, gen, QStringLiteral("hash mismatch"));
        return;
    }
    // QSaveFile writes to a temporary file and moves it over the target only on commit.
    // cancelWriting after a short write makes commit fail.
    QSaveFile out(resourcePath(entry.name));
    bool written = out.open(QIODevice::WriteOnly);
    if (written && out.write(body) != body.size()) {
        out.cancelWriting();
        written = false;
    }
    if (!written || !out.commit()) {
        retryOrFail(entry, gen, QStringLiteral("write failed"));
        return;
    }
    --m_pending;
    markReady(entry.name);
    checkAllReady();
}

void ResourceManager::retryOrFail(const ResourceEntry& entry, int gen, const QString& reason)
{
    // Attempts 1 and 2 start another download. The third failure ends the entry as failed, after
    // three downloads in all.
    if (entry.attempts < 3) {
        qWarning().noquote() << "[ResourceManager]" << entry.name << "loi:" << reason << "-> retry"
                             << entry.attempts << "/" << 2;
        download(entry, gen);
        return;
    }
    // A failed entry leaves pending without a ready mark, so checkAllReady will not emit for this
    // list.
    --m_pending;
    m_failed.insert(entry.name);
    qWarning().noquote() << "[ResourceManager] failed:" << entry.name << reason;
    emit resourceFailed(entry.name, reason);
}

void ResourceManager::markReady(const QString& name)
{
    m_ready.insert(name);
    emit resourceReady(name);
}

void ResourceManager::checkAllReady()
{
    // The count check and the empty failed set together require every listed name to be ready.
    if (m_pending == 0 && m_ready.size() + m_failed.size() == m_listed.size() && m_failed.isEmpty())
        emit allResourcesReady();
}

} // namespace kelm
