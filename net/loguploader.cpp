/*
 * Turns error codes and leftover files into signed JSON reports and POSTs them to the backend's
 * "/logs/report". queueCode gathers codes behind a single-shot collect timer. collectTimeout then
 * starts a PayloadJob on the global thread pool, and the job queues its body back to deliver on
 * the application thread, which either posts it or disposes of the entry. flushPendingNow works
 * through a queue of leftover logs, pending report files and claimed crash artefacts, one entry
 * per call. m_busy keeps a single report in flight, and finishOne clears it and times the next
 * entry. When the backend host does not resolve, a single DoH lookup can supply an IPv4 address
 * that later posts go to directly.
 */
#include "net/loguploader.h"

#include "core/deployment.h"
#include "core/logfile.h"
#include "core/logsession.h"
#include "core/outsidejson.h"
#include "net/dohquery.h"
#include "net/netpolicy.h"
#include "platform/privatefiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QRunnable>
#include <QSaveFile>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimeZone>
#include <QUrlQuery>
#include <QUuid>

namespace kelm {

namespace {

// Sent both as the "app" string and as the numeric "build" field of every report.
constexpr int kBuild = 153;
// Caps per run of the program: 5 error-code reports in all, and at most 3 started by web codes.
constexpr int kMaxReports = 5;
constexpr int kMaxWebReports = 3;
constexpr int kLineCount = 1000;
// 12 MiB (12 × 1024 × 1024). A larger dump is left out whole, not truncated.
constexpr qint64 kMaxDumpBytes = 12582912;
// 256 KiB. Crash text is cut to this many bytes on reading.
constexpr qint64 kMaxCrashTextBytes = 262144;
// 24 hours. A failed report is retried until it is this old or reaches kMaxAttempts, whichever
// comes first.
constexpr qint64 kMaxReportAgeMs = 86400000;
constexpr int kMaxAttempts = 50;
// Pending files kept per name pattern, files kept in the sent archive, and crash claims made per
// scan.
constexpr int kKeepPending = 5;
constexpr int kKeepSent = 6;
constexpr int kClaimsPerPass = 2;
// A pending report is one compact report body; anything far larger is not ours.
constexpr qint64 kMaxPendingFileBytes = 64 * 1024 * 1024;

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QByteArray sealPayload(const QByteArray& bytes)
{
    // qCompress puts a 4-byte length in front of the zlib stream; the receiver
    // expects the bare stream.
    return logsession::seal(qCompress(bytes, 6).mid(4));
}

QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Cuts at the last dot: "crash.1.dmp" gives "crash.1", and a name with no dot comes back
// unchanged.
QString nameBase(const QString& fileName)
{
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? fileName : fileName.left(dot);
}

bool startsWithNoCase(const QString& s, const char* prefix)
{
    return s.startsWith(QLatin1String(prefix), Qt::CaseInsensitive);
}

// Gives the file a new modification time. Opening ReadWrite would create a missing file, so
// callers touch a path only right after renaming a file to it.
void touch(const QString& path)
{
    QFile f(path);
    if (f.open(QIODevice::ReadWrite))
        f.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime);
}

// Built on the owner's thread with copies of the context and uptime, so run() on a pool thread
// reads no uploader state. The pool deletes the job after it runs.
class PayloadJob : public QRunnable
{
public:
    QPointer<LogUploader> uploader;
    LogUploader::Context context;
    qint64 upMs = 0;
    QString reason;
    QStringList codes;
    QString sourcePath;
    QString pendingPath;
    int lineCount = kLineCount;

    // An exception becomes an empty body, so the entry still reaches deliver, which disposes of it
    // and clears the busy flag.
    void run() override
    {
        QByteArray body;
        try {
            body = build();
        } catch (...) {
            body.clear();
        }
        handBack(body);
    }

    // The application object is the context, so the lambda runs on the main thread's event loop.
    // The guarded pointer is checked there, so an uploader destroyed meanwhile is skipped. Without
    // an application instance, nothing is delivered.
    void handBack(const QByteArray& body)
    {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;
        QPointer<LogUploader> target = uploader;
        const QString path = pendingPath;
        QMetaObject::invokeMethod(
            app,
            [target, body, path]() {
                if (target)
                    target->deliver(body, path);
            },
            Qt::QueuedConnection);
    }

private:
    // A source path with reason "crash" builds a crash report. Any other source path is read whole
    // and sent as a leftover. With no source, the recent log lines are used. An empty result means
    // there is nothing to send.
    QByteArray build() const
    {
        if (!sourcePath.isEmpty() && reason == QLatin1String("crash"))
            return LogUploader::buildCrashArtifactReport(context, upMs, sourcePath);
        if (!sourcePath.isEmpty()) {
            QFile f(sourcePath);
            if (!f.open(QIODevice::ReadOnly))
                return {};
            const QByteArray content = f.readAll();
            if (content.isEmpty())
                return {};
            return LogUploader::buildLeftoverReport(context, upMs, content);
        }
        const QString text = logfile::recentText(lineCount);
        if (text.isEmpty())
            return {};
        return LogUploader::buildLogReport(context, upMs, reason, codes, text);
    }
};

} // namespace

LogUploader::LogUploader(QObject* parent) : QObject(parent), m_nam(new QNetworkAccessManager(this))
{
    netpolicy::forceAccessible(m_nam);
    m_uptime.start();
    m_collectTimer.setSingleShot(true);
    m_collectTimer.setInterval(m_timing.collectMs);
    connect(&m_collectTimer, &QTimer::timeout, this, &LogUploader::collectTimeout);
    m_flushTimer.setSingleShot(true);
    connect(&m_flushTimer, &QTimer::timeout, this, &LogUploader::flushPendingNow);
    // Session reports stay off unless the deployment settings turn them on.
    sessionReportEnabled =
        deployment().boolean(QLatin1String(DeploymentSettings::UploadSessionReport), false);
}

// Only the collect interval is cached in a timer; every other timing is read from m_timing when it
// is used.
void LogUploader::setTiming(const Timing& timing)
{
    m_timing = timing;
    m_collectTimer.setInterval(timing.collectMs);
}

// The returned callable may run on any thread. It queues queueCode by name onto the uploader's
// thread, and once the uploader is gone the guarded pointer yields null.
std::function<void(const QString&)> LogUploader::codeSink()
{
    QPointer<LogUploader> self(this);
    return [self](const QString& code) {
        try {
            QMetaObject::invokeMethod(self.data(), "queueCode", Qt::QueuedConnection, Q_ARG(QString, code));
        } catch (...) {
        }
    };
}

// ---- intake of error codes ----

void LogUploader::queueCode(const QString& code)
{
    // A code joins the current batch once, but only its first sighting in this run can start a
    // report. A repeat only rides along with a batch already being collected.
    const bool seen = m_seenCodes.contains(code);
    if (!m_queuedCodes.contains(code))
        m_queuedCodes.append(code);
    if (seen)
        return;
    m_seenCodes.insert(code);

    // Example: "12345" has five characters and a '2' second, so it counts toward the web cap, and
    // a fourth distinct such code is dropped. The counter goes up when the code is seen, even if a
    // later check then stops the report.
    const bool webCode = code.size() == 5 && code.at(1) == QLatin1Char('2');
    if (webCode) {
        if (m_webReportsThisRun >= kMaxWebReports) {
            qWarning().noquote() << QStringLiteral("[logup] bo qua ma web %1: da dat tran %2 bao cao tu web")
                                        .arg(code)
                                        .arg(kMaxWebReports);
            return;
        }
        ++m_webReportsThisRun;
    }
    if (m_reportsThisRun >= kMaxReports)
        return;
    if (m_lastReportMs > 0 && nowMs() - m_lastReportMs < m_timing.reportGapMs)
        return;
    // A running timer means a batch is already being gathered, and this code is now part of it.
    if (m_collectTimer.isActive())
        return;
    m_collectTimer.start(m_timing.collectMs);
}

// When the batch is empty, the cap is reached, or the gap since the last report has not passed,
// the batch is thrown away. If a send is busy, the timer is re-armed so the batch waits instead.
void LogUploader::collectTimeout()
{
    if (m_queuedCodes.isEmpty() || m_reportsThisRun >= kMaxReports) {
        m_queuedCodes.clear();
        return;
    }
    if (m_lastReportMs > 0 && nowMs() - m_lastReportMs < m_timing.reportGapMs) {
        m_queuedCodes.clear();
        return;
    }
    if (m_busy) {
        m_collectTimer.start(m_timing.collectMs);
        return;
    }
    const QStringList codes = m_queuedCodes;
    m_queuedCodes.clear();
    ++m_reportsThisRun;
    m_lastReportMs = nowMs();
    // Busy is set before the job starts, so flushPendingNow cannot start a second send while this
    // one is being built.
    m_busy = true;
    startPayloadJob(QStringLiteral("errcode"), codes, QString(), QString());
}

void LogUploader::startPayloadJob(const QString& reason, const QStringList& codes, const QString& sourcePath,
                                  const QString& pendingPath)
{
    // If creating or starting the job throws, the busy flag is cleared so later sends are not
    // blocked.
    try {
        auto* job = new PayloadJob;
        job->uploader = this;
        job->context = context;
        job->upMs = m_uptime.elapsed();
        job->reason = reason;
        job->codes = codes;
        job->sourcePath = sourcePath;
        job->pendingPath = pendingPath;
        QThreadPool::globalInstance()->start(job);
    } catch (...) {
        m_busy = false;
    }
}

// Built synchronously on the calling thread and only written to the pending folder with attempt 0;
// the next flush sends it.
void LogUploader::writeSessionReport()
{
    if (!sessionReportEnabled)
        return;
    const QString text = logfile::recentText(kLineCount);
    if (text.isEmpty())
        return;
    const QByteArray body =
        buildLogReport(context, m_uptime.elapsed(), QStringLiteral("session"), QStringList(), text);
    queuePending(body, 0, nowMs());
}

// ---- report bodies ----

QJsonObject LogUploader::buildBaseReport(const Context& ctx, qint64 upMs, const QString& reason)
{
    QJsonObject o;
    o.insert(QStringLiteral("v"), 1);
    o.insert(QStringLiteral("reason"), reason);
    o.insert(QStringLiteral("env"), QStringLiteral("prod"));
    o.insert(QStringLiteral("app"), QString::number(kBuild));
    o.insert(QStringLiteral("build"), kBuild);
    o.insert(QStringLiteral("diag"), false);
    o.insert(QStringLiteral("pid"), QCoreApplication::applicationPid());
    o.insert(QStringLiteral("role"), ctx.role);
    o.insert(QStringLiteral("tsMs"), nowMs());
    o.insert(QStringLiteral("tzOffsetSec"), QDateTime::currentDateTime().offsetFromUtc());
    o.insert(QStringLiteral("upMs"), upMs);
    o.insert(QStringLiteral("session"), ctx.session);
    o.insert(QStringLiteral("userId"), ctx.userId);
    o.insert(QStringLiteral("deviceId"), ctx.deviceId);
    o.insert(QStringLiteral("mac"), ctx.mac);
    o.insert(QStringLiteral("deviceName"), ctx.deviceName);
    return o;
}

// If either sealed part is empty, the body is empty, and deliver then drops the entry. logBytes is
// the size of the uncompressed UTF-8 text.
QByteArray LogUploader::buildLogReport(const Context& ctx, qint64 upMs, const QString& reason,
                                       const QStringList& codes, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    const QByteArray sealed = sealPayload(utf8);
    const QByteArray key = logsession::wrappedKey();
    if (sealed.isEmpty() || key.isEmpty())
        return {};
    QJsonObject o = buildBaseReport(ctx, upMs, reason);
    o.insert(QStringLiteral("codes"), QJsonArray::fromStringList(codes));
    o.insert(QStringLiteral("dropped"), 0);
    o.insert(QStringLiteral("logBytes"), utf8.size());
    o.insert(QStringLiteral("enc"), 1);
    o.insert(QStringLiteral("logK"), QString::fromLatin1(key));
    o.insert(QStringLiteral("logZ"), QString::fromLatin1(sealed));
    return compact(o);
}

// A leftover file goes as plain base64 with enc 2 and is not sealed.
QByteArray LogUploader::buildLeftoverReport(const Context& ctx, qint64 upMs, const QByteArray& fileBytes)
{
    QJsonObject o = buildBaseReport(ctx, upMs, QStringLiteral("leftover"));
    o.insert(QStringLiteral("codes"), QJsonArray());
    o.insert(QStringLiteral("dropped"), 0);
    o.insert(QStringLiteral("logBytes"), fileBytes.size());
    o.insert(QStringLiteral("enc"), 2);
    o.insert(QStringLiteral("logFile"), QString::fromLatin1(fileBytes.toBase64()));
    return compact(o);
}

// Text and dump are sealed separately, and a failure on either drops the whole report. Without
// text, logBytes is 0 and there is no logZ.
QByteArray LogUploader::buildCrashReport(const Context& ctx, qint64 upMs, const QString& crashName,
                                         const QByteArray& dump, const QString& text)
{
    const QByteArray key = logsession::wrappedKey();
    if (key.isEmpty())
        return {};
    QJsonObject o = buildBaseReport(ctx, upMs, QStringLiteral("crash"));
    o.insert(QStringLiteral("codes"), QJsonArray());
    o.insert(QStringLiteral("dropped"), 0);
    o.insert(QStringLiteral("enc"), 3);
    o.insert(QStringLiteral("crashName"), crashName);
    o.insert(QStringLiteral("logK"), QString::fromLatin1(key));
    if (!text.isEmpty()) {
        const QByteArray utf8 = text.toUtf8();
        const QByteArray sealed = sealPayload(utf8);
        if (sealed.isEmpty())
            return {};
        o.insert(QStringLiteral("logZ"), QString::fromLatin1(sealed));
        o.insert(QStringLiteral("logBytes"), utf8.size());
    } else {
        o.insert(QStringLiteral("logBytes"), 0);
    }
    if (!dump.isEmpty()) {
        const QByteArray sealed = sealPayload(dump);
        if (sealed.isEmpty())
            return {};
        o.insert(QStringLiteral("dumpZ"), QString::fromLatin1(sealed));
        o.insert(QStringLiteral("dumpBytes"), dump.size());
    }
    return compact(o);
}

// The path may be the .dmp or the .txt. Text always comes from the same base name, so
// "sending-12-crash.dmp" reads "sending-12-crash.txt", which the claim renamed with the same
// prefix.
QByteArray LogUploader::buildCrashArtifactReport(const Context& ctx, qint64 upMs, const QString& path)
{
    const QFileInfo info(path);
    const QString base = info.absolutePath() + QLatin1Char('/') + info.completeBaseName();
    QByteArray dump;
    if (path.endsWith(QLatin1String(".dmp"), Qt::CaseInsensitive)) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) {
            // An oversized dump is left out with a warning, but the report can still go with the
            // text alone.
            if (f.size() > kMaxDumpBytes)
                qWarning().noquote() << QStringLiteral("[logup] bo dump %1: %2 byte, vuot tran %3")
                                            .arg(info.fileName())
                                            .arg(f.size())
                                            .arg(kMaxDumpBytes);
            else
                dump = f.readAll();
        }
    }
    QString text;
    const QString textPath =
        path.endsWith(QLatin1String(".txt"), Qt::CaseInsensitive) ? path : base + QStringLiteral(".txt");
    QFile t(textPath);
    if (t.open(QIODevice::ReadOnly))
        text = QString::fromUtf8(t.read(kMaxCrashTextBytes));
    if (dump.isEmpty() && text.isEmpty())
        return {};
    return buildCrashReport(ctx, upMs, info.fileName(), dump, text);
}

// ---- delivery ----

QString LogUploader::reportUrl()
{
    return deployment().string(QLatin1String(DeploymentSettings::BackendBaseUrl)) +
           QStringLiteral("/logs/report");
}

QString LogUploader::crashDir()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/crash");
}

// For process 4120 this gives "sending-4120-".
QString LogUploader::claimPrefix()
{
    return QStringLiteral("sending-%1-").arg(QCoreApplication::applicationPid());
}

// The search starts at index 8, just past "sending-", so it finds the dash after the pid. For
// example, "sending-4120-crash.dmp" gives "crash.dmp". A name without that dash is returned as it
// is.
QString LogUploader::unclaimedName(const QString& fileName)
{
    const int dash = fileName.indexOf(QLatin1Char('-'), 8);
    return dash < 0 ? fileName : fileName.mid(dash + 1);
}

// ".../report-1000-a3.json" gives 3. Leftover, crash and empty paths give 0.
int LogUploader::attemptOf(const QString& path)
{
    static const QRegularExpression re(QStringLiteral("-a(\\d+)\\.json$"));
    const QRegularExpressionMatch m = re.match(path);
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

// ".../report-1000-a3.json" gives 1000, and 0 when the name does not match.
qint64 LogUploader::origTsOf(const QString& path)
{
    static const QRegularExpression re(QStringLiteral("report-(\\d+)-a\\d+\\.json$"));
    const QRegularExpressionMatch m = re.match(path);
    return m.hasMatch() ? m.captured(1).toLongLong() : 0;
}

bool LogUploader::isCrashArtifact(const QString& path)
{
    return !path.isEmpty() && path.startsWith(crashDir(), Qt::CaseInsensitive);
}

// An empty body means there is nothing to send, so the entry is disposed of and the send slot
// freed.
void LogUploader::deliver(const QByteArray& body, const QString& pendingPath)
{
    if (!body.isEmpty()) {
        post(body, pendingPath);
        return;
    }
    dispose(pendingPath);
    finishOne();
}

// A crash artefact moves to the sent archive and any other file is deleted. A fresh error-code
// report has no path and nothing to remove.
void LogUploader::dispose(const QString& pendingPath)
{
    if (pendingPath.isEmpty())
        return;
    if (isCrashArtifact(pendingPath))
        archiveSent(pendingPath);
    else
        QFile::remove(pendingPath);
}

// The next entry is timed only while the queue still holds paths; a new folder scan waits for the
// next external call to flushPendingNow.
void LogUploader::finishOne()
{
    m_busy = false;
    if (!m_sendQueue.isEmpty())
        m_flushTimer.start(m_timing.nextEntryMs);
}

void LogUploader::post(const QByteArray& body, const QString& pendingPath)
{
    QUrl url(reportUrl());
    const QString host = url.host();
    QNetworkRequest req;
    if (!m_fallbackIp.isEmpty()) {
        url.setHost(m_fallbackIp);
        req.setRawHeader("Host", host.toUtf8());
        // The handshake still names the real host and checks its certificate.
        req.setPeerVerifyName(host);
        QSslConfiguration tls = req.sslConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        req.setSslConfiguration(tls);
    }
    req.setUrl(url);
    // The signature is HMAC-SHA256 over the exact body bytes, sent as hex, so any later change to
    // the body needs a new one.
    const QByteArray key =
        deployment().string(QLatin1String(DeploymentSettings::LogReportSigningKey)).toUtf8();
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    req.setRawHeader("X-ZV-Sig",
                     QMessageAuthenticationCode::hash(body, key, QCryptographicHash::Sha256).toHex());
    req.setRawHeader("X-ZV-Env", "prod");
    req.setRawHeader("X-ZV-Client", context.session.toLatin1());
    req.setRawHeader("X-ZV-Req-Id", QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1());
    netpolicy::forceAccessible(m_nam);

    QNetworkReply* reply = m_nam->post(req, body);
    // The timer is a child of the reply, so it is deleted with it. If it fires first, it aborts
    // the post after postTimeoutMs.
    auto* limit = new QTimer(reply);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, reply, &QNetworkReply::abort);
    limit->start(m_timing.postTimeoutMs);
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, body, pendingPath]() { onPostFinished(reply, body, pendingPath); });
}

void LogUploader::onPostFinished(QNetworkReply* reply, const QByteArray& body, const QString& pendingPath)
{
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // 2xx is success and 4xx other than 429 is a final rejection; both end the entry. Everything
    // else is retried: 5xx, 429, and status 0 from a network error. For example, 503 is retried
    // and 404 is dropped.
    const bool ok = status >= 200 && status <= 299;
    const bool rejected = status >= 400 && status <= 499 && status != 429;
    if (!ok && !rejected) {
        // DoH is tried only once per uploader, and only while no fallback address is known. The
        // return skips finishOne, so the slot stays busy until the lookup ends.
        if (reply->error() == QNetworkReply::HostNotFoundError && m_fallbackIp.isEmpty() && !m_dohTried) {
            m_dohTried = true;
            qWarning().noquote() << "[logup] khong phan giai duoc " + QUrl(reportUrl()).host() +
                                        " - thu DoH " +
                                        deployment().string(
                                            QLatin1String(DeploymentSettings::DohResolverUrl));
            resolveViaDoh(body, pendingPath);
            return;
        }
        onPostFailed(body, pendingPath, status);
    } else {
        dispose(pendingPath);
        if (rejected)
            qWarning().noquote()
                << QStringLiteral("[logup] server tu choi (HTTP %1) - bo bao cao").arg(status);
    }
    finishOne();
}

// A crash artefact stays under its claim name, and the stale-claim sweep in claimCrashArtifacts
// releases it after staleClaimMs. Any other report is rewritten with the next attempt number and
// its original time. "report-1000-a3.json" becomes "report-1000-a4.json", and a fresh report with
// no path becomes attempt 1 stamped with the current time.
void LogUploader::onPostFailed(const QByteArray& body, const QString& pendingPath, int httpStatus)
{
    if (isCrashArtifact(pendingPath)) {
        qWarning().noquote() << QStringLiteral(
                                    "[logup] gui dump that bai (HTTP %1) - giu artifact, thu lai luot sau")
                                    .arg(httpStatus);
        return;
    }
    qWarning().noquote()
        << QStringLiteral("[logup] gui that bai (HTTP %1) - xep vao hang doi").arg(httpStatus);
    const int attempt = attemptOf(pendingPath);
    const qint64 now = nowMs();
    const qint64 orig = origTsOf(pendingPath);
    const qint64 origTs = orig > 0 ? orig : now;
    if (!pendingPath.isEmpty())
        QFile::remove(pendingPath);
    const qint64 age = now - origTs;
    const int next = attempt + 1;
    if (age < kMaxReportAgeMs && next < kMaxAttempts) {
        queuePending(body, next, origTs);
        return;
    }
    qWarning().noquote() << QStringLiteral(
                                "[logup] bo bao cao sau %1 phut / %2 luot (tran: %3 phut, %4 luot)")
                                .arg(age / 60000)
                                .arg(next)
                                .arg(kMaxReportAgeMs / 60000)
                                .arg(kMaxAttempts);
}

void LogUploader::resolveViaDoh(const QByteArray& body, const QString& pendingPath)
{
    // The looked-up host comes from the configured base URL, the same one reportUrl builds on.
    const QString host = QUrl(deployment().string(QLatin1String(DeploymentSettings::BackendBaseUrl))).host();
    if (host.isEmpty()) {
        m_busy = false;
        return;
    }
    const QNetworkRequest req =
        dohRequest(QUrl(deployment().string(QLatin1String(DeploymentSettings::DohResolverUrl))), host);
    netpolicy::forceAccessible(m_nam);
    QNetworkReply* reply = m_nam->get(req);
    auto* limit = new QTimer(reply);
    limit->setSingleShot(true);
    connect(limit, &QTimer::timeout, reply, &QNetworkReply::abort);
    limit->start(m_timing.dohTimeoutMs);
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, body, pendingPath, host]() { onDohFinished(reply, body, pendingPath, host); });
}

// The first answer of type 1 (an A record) is used, and at most 1 MiB of the reply is read. The
// address must parse as IPv4. It is then kept in m_fallbackIp, and every later post by this
// uploader goes to it.
void LogUploader::onDohFinished(QNetworkReply* reply, const QByteArray& body, const QString& pendingPath,
                                const QString& host)
{
    reply->deleteLater();
    QString address;
    const QJsonArray answers =
        outsidejson::readObject(reply->read(1024 * 1024)).value(QStringLiteral("Answer")).toArray();
    for (const QJsonValue& a : answers) {
        const QJsonObject entry = a.toObject();
        if (entry.value(QStringLiteral("type")).toInt() == 1) {
            address = entry.value(QStringLiteral("data")).toString().trimmed();
            break;
        }
    }
    QHostAddress parsed;
    if (!address.isEmpty() && parsed.setAddress(address) &&
        parsed.protocol() == QAbstractSocket::IPv4Protocol) {
        m_fallbackIp = address;
        qInfo().noquote() << QStringLiteral("[logup] DoH: %1 -> %2, gui lai vao IP").arg(host, address);
        post(body, pendingPath);
        return;
    }
    qWarning().noquote()
        << QStringLiteral("[logup] DoH khong tra ve IPv4 cho %1 - giu bao cao, thu luot sau").arg(host);
    // A failed lookup counts as a send failure with status 0, so the report is requeued or kept
    // like any other failure.
    onPostFailed(body, pendingPath, 0);
    finishOne();
}

// ---- pending folder ----

void LogUploader::queuePending(const QByteArray& body, int attempt, qint64 origTsMs)
{
    // If the folder cannot be made private, the body is not saved.
    const QString dir = logfile::pendingDir();
    if (!platform::makePrivateDir(dir))
        return;
    // An original time below 1 means there is none yet, so the current time starts the age count.
    const qint64 ts = origTsMs < 1 ? nowMs() : origTsMs;
    QSaveFile f(dir + QStringLiteral("/report-%1-a%2.json").arg(ts).arg(attempt));
    // Permissions are restricted before anything is written, and QSaveFile shows the file under
    // its name only on commit.
    if (f.open(QIODevice::WriteOnly) && platform::setOwnerOnly(f)) {
        f.write(body);
        f.commit();
    }
    prunePending();
}

// Names sort lexically, which follows timestamp order while the timestamps have the same number of
// digits. Only the last 5 of each pattern are kept: with 7 reports, the first 2 are removed.
void LogUploader::prunePending()
{
    QDir dir(logfile::pendingDir());
    for (const char* pattern : {"report-*.json", "leftover-*.log"}) {
        const QStringList names = dir.entryList({QLatin1String(pattern)}, QDir::Files, QDir::Name);
        for (int i = 0; i < names.size() - kKeepPending; ++i)
            dir.remove(names.at(i));
    }
}

void LogUploader::flushPendingNow()
{
    if (m_busy)
        return;
    // The queue is refilled only when empty: leftover logs first, then pending reports in name
    // order, then crash artefacts claimed now.
    if (m_sendQueue.isEmpty()) {
        prunePending();
        m_sendQueue = logfile::collectLeftovers();
        QDir pending(logfile::pendingDir());
        for (const QString& name :
             pending.entryList({QStringLiteral("report-*.json")}, QDir::Files, QDir::Name))
            m_sendQueue.append(pending.absoluteFilePath(name));
        m_sendQueue.append(claimCrashArtifacts());
        if (m_sendQueue.isEmpty())
            return;
        qInfo().noquote()
            << QStringLiteral("[logup] hang doi con %1 bao cao chua gui").arg(m_sendQueue.size());
    }
    const QString path = m_sendQueue.takeFirst();
    // Crash artefacts and leftover .log files need a body built on the pool. A pending .json
    // already holds a finished body.
    if (isCrashArtifact(path)) {
        m_busy = true;
        startPayloadJob(QStringLiteral("crash"), QStringList(), path, path);
        return;
    }
    if (path.endsWith(QLatin1String(".log"))) {
        m_busy = true;
        startPayloadJob(QStringLiteral("leftover"), QStringList(), path, path);
        return;
    }
    QFile f(path);
    // An unreadable, oversized or unparsable entry is deleted, and the next one follows after
    // brokenEntryMs.
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxPendingFileBytes) {
        QFile::remove(path);
        m_flushTimer.start(m_timing.brokenEntryMs);
        return;
    }
    QJsonObject report = outsidejson::readObject(f.readAll());
    f.close();
    if (report.isEmpty()) {
        QFile::remove(path);
        m_flushTimer.start(m_timing.brokenEntryMs);
        return;
    }
    // The first send time is kept as origTsMs, and tsMs is updated to now. Because post signs the
    // rewritten body, the signature matches what is sent.
    if (!report.contains(QStringLiteral("origTsMs")))
        report.insert(QStringLiteral("origTsMs"), report.value(QStringLiteral("tsMs")));
    report.insert(QStringLiteral("tsMs"), nowMs());
    m_busy = true;
    post(compact(report), path);
}

// ---- crash artefacts ----

QStringList LogUploader::claimCrashArtifacts()
{
    QDir dir(crashDir());
    QStringList claimed;
    if (!dir.exists())
        return claimed;

    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QFileInfo& fi : dir.entryInfoList({QStringLiteral("sending-*")}, QDir::Files)) {
        if (fi.lastModified().toUTC().msecsTo(now) < m_timing.staleClaimMs)
            continue;
        const QString freed = unclaimedName(fi.fileName());
        if (!dir.exists(freed))
            dir.rename(fi.fileName(), freed);
    }

    const QString prefix = claimPrefix();
    const QStringList dumps = dir.entryList({QStringLiteral("*.dmp")}, QDir::Files, QDir::Time);
    for (const QString& name : dumps) {
        if (claimed.size() >= kClaimsPerPass)
            break;
        // "oom-" files are never claimed here, and "sending-" files already belong to a claim.
        if (startsWithNoCase(name, "oom-") || startsWithNoCase(name, "sending-"))
            continue;
        const QString text = nameBase(name) + QStringLiteral(".txt");
        const bool hasText = dir.exists(text);
        // The text is renamed before its dump. If the dump rename then fails, the text is given
        // its old name back, so the pair stays together.
        if (hasText && dir.rename(text, prefix + text))
            touch(dir.filePath(prefix + text));
        if (dir.rename(name, prefix + name)) {
            // A fresh time: another process must not take this claim for a stale one.
            touch(dir.filePath(prefix + name));
            claimed.append(dir.absoluteFilePath(prefix + name));
        } else if (hasText) {
            dir.rename(prefix + text, text);
        }
    }

    const QStringList texts = dir.entryList({QStringLiteral("*.txt")}, QDir::Files, QDir::Time);
    for (const QString& name : texts) {
        if (claimed.size() >= kClaimsPerPass)
            break;
        if (startsWithNoCase(name, "oom-") || startsWithNoCase(name, "sending-"))
            continue;
        const QString dumpName = nameBase(name) + QStringLiteral(".dmp");
        // dumps was listed before this scan's renames, so dumps claimed just now still count under
        // their old names. A dump claimed by any process counts through unclaimedName, so its text
        // is never sent on its own.
        bool hasDump = dumps.contains(dumpName);
        for (const QString& d : dumps)
            hasDump = hasDump || (startsWithNoCase(d, "sending-") && unclaimedName(d) == dumpName);
        if (hasDump)
            continue;
        if (dir.rename(name, prefix + name)) {
            touch(dir.filePath(prefix + name));
            claimed.append(dir.absoluteFilePath(prefix + name));
        }
    }
    return claimed;
}

// The .dmp and .txt with the same base go into "sent" under their claimed names, replacing any
// file already there. A file that will not move is deleted. If the archive cannot be made, only
// the claimed path is removed. Afterwards, only the 6 newest files by time are kept.
void LogUploader::archiveSent(const QString& claimedPath)
{
    const QString sent = crashDir() + QStringLiteral("/sent");
    if (!platform::makePrivateDir(sent)) {
        QFile::remove(claimedPath);
        return;
    }
    const QFileInfo info(claimedPath);
    const QString base = info.absolutePath() + QLatin1Char('/') + info.completeBaseName();
    for (const QString& path : {base + QStringLiteral(".dmp"), base + QStringLiteral(".txt")}) {
        if (!QFile::exists(path))
            continue;
        const QString target = sent + QLatin1Char('/') + QFileInfo(path).fileName();
        QFile::remove(target);
        if (!QFile::rename(path, target))
            QFile::remove(path);
    }
    QDir sentDir(sent);
    const QStringList kept = sentDir.entryList({QStringLiteral("*.*")}, QDir::Files, QDir::Time);
    for (int i = kKeepSent; i < kept.size(); ++i)
        sentDir.remove(kept.at(i));
}

} // namespace kelm
