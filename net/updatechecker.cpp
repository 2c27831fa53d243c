/*
 * Decides whether a newer build is published. It reads the installed manifest and the manifest URL
 * from files in the program folder, then fetches the remote manifest with a timeout and a size
 * cap. It compares build numbers, or full versions when the remote manifest has no build number. A
 * new check starts only while m_reply is null, and a started check ends in a single call to
 * finish, with fail adding a log line first. A passive check logs a network failure instead of
 * reporting it through ErrorCatalog.
 */
#include "net/updatechecker.h"
#include "core/jsonnumber.h"

#include "core/errorcatalog.h"
#include "core/outsidejson.h"
#include "net/netpolicy.h"
#include "net/selfupdate.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace kelm {

namespace {

// Manifests are small; anything far larger is not one.
constexpr qint64 kMaxManifestBytes = 16 * 1024 * 1024;

QJsonObject readProgramFileObject(const QString& windowsName, bool* opened = nullptr)
{
    // opened tells a missing or unreadable file apart from one whose content is not a usable
    // object. A file larger than the cap counts as opened but yields an empty object.
    QFile f(selfupdate::programFile(windowsName));
    const bool ok = f.open(QIODevice::ReadOnly);
    if (opened)
        *opened = ok;
    if (!ok || f.size() > kMaxManifestBytes)
        return {};
    return outsidejson::readObject(f.readAll());
}

} // namespace

UpdateChecker::UpdateChecker(QObject* parent)
    : QObject(parent), m_networkManager(new QNetworkAccessManager(this)), m_timer(new QTimer(this)),
      m_maxBytes(kMaxManifestBytes)
{
    // Registration lets finished be delivered across queued connections.
    qRegisterMetaType<UpdateCheckResult>();
    netpolicy::forceAccessible(m_networkManager);
    m_timer->setSingleShot(true);
    m_timer->setInterval(15000);
    // Abort ends the reply with an error and emits finished, so a timeout reaches onReplyFinished
    // as a network failure.
    connect(m_timer, &QTimer::timeout, this, [this]() {
        if (m_reply)
            m_reply->abort();
    });
}

void UpdateChecker::setTimeout(int ms)
{
    m_timer->setInterval(ms);
}

QString UpdateChecker::manifestUrl()
{
    return readProgramFileObject(QStringLiteral("updater.conf"))
        .value(QStringLiteral("manifestUrl"))
        .toString();
}

QString UpdateChecker::localFullVersion()
{
    return readProgramFileObject(QStringLiteral("manifest.json"))
        .value(QStringLiteral("fullVersion"))
        .toString();
}

qint64 UpdateChecker::localBuildNumber()
{
    bool opened = false;
    const QJsonObject manifest = readProgramFileObject(QStringLiteral("manifest.json"), &opened);
    // A missing file and a manifest without a numeric buildNumber both give -1.
    return opened ? buildNumberOf(manifest) : -1;
}

qint64 UpdateChecker::buildNumberOf(const QJsonObject& manifest)
{
    const QJsonValue v = manifest.value(QStringLiteral("buildNumber"));
    // Only a JSON number counts: a build number written as the string "12" gives -1.
    if (!v.isDouble())
        return -1;
    return saturatingInt64(v.toDouble());
}

void UpdateChecker::check(bool passive)
{
    // A second call while a request is in flight emits nothing.
    if (m_reply)
        return;
    m_passive = passive;
    // The local values are read once per check and reported in the result whatever the outcome.
    m_localVersion = localFullVersion();
    m_localBuild = localBuildNumber();

    const QString url = manifestUrl();
    if (url.isEmpty()) {
        fail(UpdateCheckResult::NotConfigured, QStringLiteral("U1001"),
             QStringLiteral("%1 khong co manifestUrl")
                 .arg(selfupdate::programFile(QStringLiteral("updater.conf"))));
        return;
    }
    QNetworkRequest req{QUrl(url)};
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // AlwaysNetwork keeps a cached copy of the manifest from being used.
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    netpolicy::forceAccessible(m_networkManager);
    m_reply = m_networkManager->get(req);
    netpolicy::capReplySize(m_reply, m_maxBytes);
    connect(m_reply, &QNetworkReply::finished, this, &UpdateChecker::onReplyFinished);
    // The timer starts after the request is sent, so the limit covers the whole download.
    m_timer->start();
}

void UpdateChecker::onReplyFinished()
{
    m_timer->stop();
    QNetworkReply* reply = m_reply;
    // m_reply is cleared before anything is emitted, so a slot connected to finished can start the
    // next check.
    m_reply = nullptr;
    if (!reply)
        return;
    reply->deleteLater();

    // The size flag set through capReplySize is checked before the error, so an oversized manifest
    // ends with U1002 rather than N1002.
    if (reply->property(netpolicy::kTooLargeProperty).toBool()) {
        fail(UpdateCheckResult::Failed, QStringLiteral("U1002"),
             QStringLiteral("manifest qua lon (hon %1 byte)").arg(m_maxBytes));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        const QString detail = QStringLiteral("tai manifest that bai: ") + reply->errorString();
        if (m_passive)
            qWarning().noquote() << "[UpdateCheck] passive:" << detail;
        else
            ErrorCatalog::reportAndDescribe(QStringLiteral("N1002"), detail);
        // This path ends with N1002 through finish directly, not through fail.
        finish(UpdateCheckResult::Failed, QString(), QStringLiteral("N1002"));
        return;
    }
    // Reading one byte past the limit tells an over-long body from one of exactly the limit. With
    // a limit of 100, a 101-byte body is rejected.
    const QByteArray body = reply->read(m_maxBytes + 1);
    bool isObject = false;
    const QJsonObject manifest =
        body.size() > m_maxBytes ? QJsonObject() : outsidejson::readObject(body, &isObject);
    if (!isObject) {
        fail(UpdateCheckResult::Failed, QStringLiteral("U1002"),
             body.size() > m_maxBytes ? QStringLiteral("manifest qua lon (hon %1 byte)").arg(m_maxBytes)
                                      : QStringLiteral("manifest khong phai doi tuong JSON"));
        return;
    }
    const QString remoteVersion = manifest.value(QStringLiteral("fullVersion")).toString();
    if (remoteVersion.isEmpty()) {
        fail(UpdateCheckResult::Failed, QStringLiteral("U1003"),
             QStringLiteral("manifest khong co fullVersion"));
        return;
    }
    const qint64 remoteBuild = buildNumberOf(manifest);
    int status;
    // With a remote build number, a local build of -1 (no manifest) and a remote of 0 gives
    // UpdateAvailable, and equal builds give UpToDate. Without one, the full versions decide:
    // local "1.2" and remote "1.2" give UpToDate, and an empty local version always gives
    // UpdateAvailable.
    if (remoteBuild >= 0)
        status =
            remoteBuild > m_localBuild ? UpdateCheckResult::UpdateAvailable : UpdateCheckResult::UpToDate;
    else
        status = !m_localVersion.isEmpty() && m_localVersion == remoteVersion
                     ? UpdateCheckResult::UpToDate
                     : UpdateCheckResult::UpdateAvailable;
    qInfo().noquote() << QStringLiteral("[UpdateCheck] localBuild=%1 remoteBuild=%2 (%3 -> %4) -> %5")
                             .arg(m_localBuild)
                             .arg(remoteBuild)
                             .arg(m_localVersion, remoteVersion,
                                  status == UpdateCheckResult::UpToDate ? QStringLiteral("moi nhat")
                                                                        : QStringLiteral("co ban moi"));
    finish(status, remoteVersion, QString());
}

void UpdateChecker::fail(int status, const QString& errorCode, const QString& reason)
{
    qWarning().noquote() << QStringLiteral("[UpdateCheck] %1khong kiem tra duoc (%2): %3")
                                .arg(m_passive ? QStringLiteral("passive: ") : QString(), errorCode, reason);
    // A failed check carries no remote version.
    finish(status, QString(), errorCode);
}

void UpdateChecker::finish(int status, const QString& remoteVersion, const QString& errorCode)
{
    UpdateCheckResult r;
    r.status = status;
    r.localVersion = m_localVersion;
    r.remoteVersion = remoteVersion;
    r.errorCode = errorCode;
    // localVersion is the value read when the check started, also on failure.
    emit finished(r);
}

} // namespace kelm
