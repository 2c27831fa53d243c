/*
 * Chooses how backend calls reach the server, moving between three steps: HTTPS by host name,
 * HTTPS to a resolved IPv4 address, and plain HTTP. The moves follow runs of successes and
 * failures reported by callers. rewriteUrl applies the current step to each outgoing URL, and
 * noteSuccess and noteFailure drive switchStep, which persists the step and streak to the
 * key-value store. A fallback IPv4 address is kept ready by a system lookup, then by a
 * DNS-over-HTTPS query when that finds nothing, and is stored with a timestamp for later runs.
 * In-flight flags and gap timers keep at most one lookup of each kind running.
 */
#include "net/apitransport.h"
#include "core/jsonnumber.h"

#include "core/deployment.h"
#include "core/keyvaluestore.h"
#include "core/outsidejson.h"
#include "net/dohquery.h"
#include "net/netpolicy.h"

#include <QDateTime>
#include <QDebug>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>

namespace kelm {
namespace {

const QString kSection = QStringLiteral("net");
const QString kStepKey = QStringLiteral("apiStep");
const QString kStreakKey = QStringLiteral("apiOkStreak");
const QString kLastIpKey = QStringLiteral("apiLastIp");
constexpr qint64 kIpExpiryMs = 2592000000LL; // 30 days
constexpr qint64 kIpRewriteMs = 86400000LL;  // one day
// Below the climb threshold, the streak is written only on every fifth success, which limits store
// writes.
constexpr int kPersistEvery = 5;
// A resolver answer is a few hundred bytes; anything far larger is not one.
constexpr qint64 kMaxDohBytes = 65536;

} // namespace

ApiTransport::ApiTransport(KeyValueStore* store, AddressPolicy policy, QObject* parent)
    : QObject(parent), m_store(store), m_policy(policy)
{
    m_resolverUrl = QUrl(deployment().string(DeploymentSettings::DohResolverUrl));
    if (m_store && m_store->isLoaded()) {
        const QJsonValue step = m_store->value(kSection, kStepKey);
        if (step.isDouble()) {
            const double s = step.toDouble();
            // A stored 1 means HttpsToIp and 2 means PlainHttp; any other number falls back to
            // HttpsByName.
            m_step = s == 1 ? HttpsToIp : s == 2 ? PlainHttp : HttpsByName;
        }
        const QJsonValue streak = m_store->value(kSection, kStreakKey);
        if (streak.isDouble()) {
            // Clamp before converting: the store can hold any JSON number.
            m_okStreak = int(qBound(0.0, streak.toDouble(), double(kSuccessesBeforeClimb)));
            m_persistedStreak = m_okStreak;
        }
    }
    // A remembered address is loaded whatever the step, so the IP step can use it before any
    // lookup has finished.
    loadRememberedIp();
    if (m_step != HttpsByName) {
        qInfo().noquote() << "[api] bac van chuyen da nho tu lan truoc:" << stepName(m_step)
                          << "| chuoi chay em:"
                          << QStringLiteral("%1/%2").arg(m_okStreak).arg(kSuccessesBeforeClimb);
    }
}

ApiTransport::~ApiTransport() = default;

QString ApiTransport::stepName(int step)
{
    switch (step) {
    case HttpsByName:
        return QStringLiteral("https+ten-mien");
    case HttpsToIp:
        return QStringLiteral("https+IP");
    case PlainHttp:
        return QStringLiteral("http");
    default:
        return QStringLiteral("?");
    }
}

bool ApiTransport::isPublicIPv4(const QString& text, AddressPolicy policy)
{
    QHostAddress addr;
    if (!addr.setAddress(text) || addr.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    // Only dotted quads: setAddress also takes forms such as "1" or "0x7f.1".
    if (addr.toString() != text)
        return false;
    const quint32 v = addr.toIPv4Address();
    const quint32 first = v >> 24;
    // The 127/8 range passes only under the AllowLoopback policy.
    if (first == 127)
        return policy == AddressPolicy::AllowLoopback;
    if (v == 0 || v == 0xFFFFFFFFu || first == 0 || first == 10 || first >= 224)
        return false;
    auto inNet = [v](quint32 net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    return !(inNet(0xAC100000u, 12) || inNet(0xC0A80000u, 16) || inNet(0xA9FE0000u, 16) ||
             inNet(0x64400000u, 10));
}

bool ApiTransport::ipKnownForCurrentHost() const
{
    // An address counts only if it was learned for the host most recently seen by rewriteUrl.
    return !m_fallbackIp.isEmpty() && m_fallbackIpHost == m_backendHost;
}

bool ApiTransport::storeWritable() const
{
    return m_store && !m_store->isReadOnly();
}

QUrl ApiTransport::rewriteUrl(const QUrl& url, QByteArray* hostOut)
{
    if (hostOut)
        hostOut->clear();
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return url;
    // Each call records the host and may start a background lookup. Its result helps only later
    // calls.
    m_backendHost = url.host(QUrl::FullyDecoded);
    if (m_backendHost.isEmpty())
        return url;
    ensureFallbackIp(m_backendHost);
    switch (m_step) {
    case HttpsByName:
        return url;
    case PlainHttp: {
        QUrl out(url);
        out.setScheme(QStringLiteral("http"));
        if (out.port() == 443)
            out.setPort(-1);
        return out;
    }
    case HttpsToIp: {
        // Without an address for this host, the IP step sends the URL unchanged.
        if (!ipKnownForCurrentHost())
            return url;
        QUrl out(url);
        out.setScheme(QStringLiteral("https"));
        out.setHost(m_fallbackIp);
        // The caller gets the original name back, because the rewritten URL carries only the
        // address.
        if (hostOut)
            *hostOut = url.host(QUrl::FullyDecoded).toLatin1();
        return out;
    }
    }
    return url;
}

void ApiTransport::ensureFallbackIp(const QString& host)
{
    if (host.isEmpty() || m_lookupInFlight)
        return;
    // An address from a live lookup for this host is kept, while one read from the store is
    // refreshed.
    if (m_fallbackIpHost == host && !m_fallbackIp.isEmpty() && !m_ipFromStore)
        return;
    // Lookups are spaced at least lookupGapMs apart, measured from when the previous one finished.
    if (m_lookupTimer.isValid() && m_lookupTimer.elapsed() < m_timing.lookupGapMs)
        return;
    m_lookupInFlight = true;
    startHostLookup(host);
}

void ApiTransport::startHostLookup(const QString& host)
{
    QHostInfo::lookupHost(host, this, [this, host](const QHostInfo& info) { onHostLookup(host, info); });
}

void ApiTransport::onHostLookup(const QString& host, const QHostInfo& result)
{
    m_lookupInFlight = false;
    m_lookupTimer.restart();
    QString address;
    // Only the first IPv4 address is used; IPv6 results are ignored.
    for (const QHostAddress& a : result.addresses()) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol) {
            address = a.toString();
            break;
        }
    }
    if (!address.isEmpty()) {
        if (address != m_fallbackIp || host != m_fallbackIpHost)
            qInfo().noquote() << "[api] da lay san IP cho bac du phong:" << host << "->" << address;
        m_fallbackIp = address;
        m_fallbackIpHost = host;
        m_ipFromStore = false;
        m_staleWarned = false;
        if (m_store)
            rememberIp(host, address);
        return;
    }
    // When the lookup fails, a stored address for the same host stays in use, with a single
    // warning.
    if (m_ipFromStore && !m_fallbackIp.isEmpty() && m_fallbackIpHost == host) {
        if (!m_staleWarned) {
            qWarning().noquote() << "[api] khong phan giai duoc" << host
                                 << "- dung IP da nho tu lan truoc:" << m_fallbackIp;
            m_staleWarned = true;
        }
        return;
    }
    qWarning().noquote() << "[api] khong lay duoc IPv4 cho" << host << "- bac https+IP se bi bo qua";
    resolveOverHttps(host);
}

void ApiTransport::resolveOverHttps(const QString& host)
{
    if (host.isEmpty() || m_dohInFlight)
        return;
    if (m_dohTimer.isValid() && m_dohTimer.elapsed() < m_timing.dohGapMs)
        return;
    if (!m_dohManager) {
        m_dohManager = new QNetworkAccessManager(this);
        netpolicy::forceAccessible(m_dohManager);
    }
    const QNetworkRequest req = dohRequest(m_resolverUrl, host);
    m_dohInFlight = true;
    m_dohTimer.restart();
    qInfo().noquote() << "[api] khong con duong nao phan giai" << host
                      << "- hoi thang trinh phan giai DNS-over-HTTPS" << m_resolverUrl.host();
    QNetworkReply* reply = m_dohManager->get(req);
    // The timer is parented to the reply, so it dies with it; a reply still running at the timeout
    // is aborted.
    QTimer::singleShot(m_timing.dohTimeoutMs, reply, [reply] {
        if (reply->isRunning())
            reply->abort();
    });
    // The download is aborted as soon as either the received size or the announced total passes
    // the cap.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        if (received > kMaxDohBytes || total > kMaxDohBytes)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, host, reply] { onDohReply(host, reply); });
}

void ApiTransport::onDohReply(const QString& host, QNetworkReply* reply)
{
    // The reply is deleted later because this runs from its own finished signal.
    reply->deleteLater();
    m_dohInFlight = false;
    // Reading one byte past the cap is what makes an oversized body detectable.
    const QByteArray body = reply->read(kMaxDohBytes + 1);
    // Cancellation covers both the timeout abort and the size abort.
    if (body.size() > kMaxDohBytes || reply->error() == QNetworkReply::OperationCanceledError) {
        qWarning().noquote() << "[api] hoi trinh phan giai DNS-over-HTTPS that bai cho" << host << ":"
                             << (body.size() > kMaxDohBytes ? QStringLiteral("tra loi qua lon")
                                                            : reply->errorString());
        return;
    }
    // A body is parsed even alongside a non-cancel error, because the error may still come with a
    // usable answer.
    if (reply->error() == QNetworkReply::NoError || !body.isEmpty()) {
        const QString address = parseDohAnswer(body);
        if (!address.isEmpty()) {
            m_fallbackIp = address;
            m_fallbackIpHost = host;
            m_ipFromStore = false;
            m_staleWarned = false;
            qWarning().noquote() << "[api] trinh phan giai DNS-over-HTTPS tra loi:" << host << "->" << address
                                 << "- bac https+IP dung duoc tro lai";
            if (m_store)
                rememberIp(host, address);
        } else {
            qWarning().noquote() << "[api] trinh phan giai DNS-over-HTTPS khong cho IPv4 dung duoc cho"
                                 << host;
        }
        return;
    }
    qWarning().noquote() << "[api] hoi trinh phan giai DNS-over-HTTPS that bai cho" << host << ":"
                         << reply->errorString();
}

QString ApiTransport::parseDohAnswer(const QByteArray& bytes) const
{
    bool isObject = false;
    const QJsonObject doc = outsidejson::readObject(bytes, &isObject);
    if (!isObject)
        return {};
    const QJsonArray answers = doc.value(QStringLiteral("Answer")).toArray();
    for (const QJsonValue& v : answers) {
        const QJsonObject o = v.toObject();
        const QJsonValue type = o.value(QStringLiteral("type"));
        if (!type.isDouble() || type.toDouble() != 1)
            continue;
        const QString data = o.value(QStringLiteral("data")).toString().trimmed();
        if (isPublicIPv4(data, m_policy))
            return data;
    }
    return {};
}

void ApiTransport::loadRememberedIp()
{
    if (!m_store || !m_store->isLoaded())
        return;
    const QJsonValue rec = m_store->value(kSection, kLastIpKey);
    if (!rec.isObject())
        return;
    const QJsonObject o = rec.toObject();
    const QString host = o.value(QStringLiteral("host")).toString();
    const QString ip = o.value(QStringLiteral("ip")).toString();
    const QJsonValue at = o.value(QStringLiteral("atMs"));
    // Clamped before converting: a page can store any JSON number.
    const qint64 atMs = at.isDouble() ? saturatingInt64(at.toDouble()) : 0;
    if (ip.isEmpty() || !isPublicIPv4(ip, m_policy))
        return;
    // An atMs of 0, whether missing or not a number, never expires; older records are dropped
    // after 30 days.
    if (atMs > 0 && QDateTime::currentMSecsSinceEpoch() - atMs > kIpExpiryMs) {
        qInfo().noquote() << "[api] IP nho cho" << host << "da qua han - bo qua";
        return;
    }
    m_fallbackIp = ip;
    m_fallbackIpHost = host;
    // A stored address is marked so that ensureFallbackIp still runs a fresh lookup for it.
    m_ipFromStore = true;
    // Seeding the saved values lets rememberIp skip rewriting the same pair.
    m_lastSavedIp = ip;
    m_lastSavedHost = host;
    m_lastSavedAtMs = atMs;
    qInfo().noquote() << "[api] IP du phong nho tu lan truoc:" << host << "->" << ip;
}

void ApiTransport::rememberIp(const QString& host, const QString& ip)
{
    if (!storeWritable() || host.isEmpty() || !isPublicIPv4(ip, m_policy))
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The same pair is rewritten at most once a day. A pair saved at T is skipped at T+2h, but
    // written at T+25h to refresh its timestamp.
    if (ip == m_lastSavedIp && host == m_lastSavedHost && now - m_lastSavedAtMs < kIpRewriteMs)
        return;
    m_store->setValue(kSection, kLastIpKey,
                      QJsonObject{{QStringLiteral("host"), host},
                                  {QStringLiteral("ip"), ip},
                                  {QStringLiteral("atMs"), double(now)}});
    m_lastSavedIp = ip;
    m_lastSavedHost = host;
    m_lastSavedAtMs = now;
}

void ApiTransport::noteSuccess()
{
    m_failures = 0;
    // On the preferred step the streak stays 0. The store is written only if it still holds a
    // non-zero streak.
    if (m_step == HttpsByName) {
        m_okStreak = 0;
        if (m_persistedStreak != 0)
            persistState();
        return;
    }
    ++m_okStreak;
    if (m_okStreak < kSuccessesBeforeClimb) {
        if (m_okStreak == m_persistedStreak)
            return;
        // Writes happen at streaks of 5, 10, 15 and so on, unless the stored value already
        // matches.
        if (m_okStreak % kPersistEvery == 0)
            persistState();
        return;
    }
    const QString reason = QStringLiteral("chay em %1 luot -> do lai duong tot hon").arg(m_okStreak);
    // The climb goes from PlainHttp to HttpsToIp when an address is known, otherwise straight to
    // HttpsByName. From HttpsToIp it goes to HttpsByName.
    if (m_step == PlainHttp)
        switchStep(ipKnownForCurrentHost() ? HttpsToIp : HttpsByName, reason);
    else
        switchStep(HttpsByName, reason);
}

void ApiTransport::noteFailure(int kind)
{
    m_lastFailureKind = kind;
    m_okStreak = 0;
    if (m_persistedStreak != 0)
        persistState();
    // A failure that reached the server resets the streak but does not count toward moving.
    if (kind == ServerReached)
        return;
    if (++m_failures < kFailuresBeforeMove)
        return;
    const QString reason = QStringLiteral("%1 luot lien tiep khong cham duoc server").arg(m_failures);
    switch (m_step) {
    case HttpsByName:
        // The name step moves to the IP step only when an address is known and the last failure
        // was a Connection failure; otherwise it moves to plain HTTP. From plain HTTP it wraps
        // back to the name step.
        switchStep(ipKnownForCurrentHost() && m_lastFailureKind == Connection ? HttpsToIp : PlainHttp,
                   reason);
        break;
    case HttpsToIp:
        switchStep(PlainHttp, reason);
        break;
    case PlainHttp:
        switchStep(HttpsByName, reason);
        break;
    }
}

void ApiTransport::switchStep(Step target, const QString& reason)
{
    // Choosing the current step only resets the counters, with no log line and no store write.
    if (target == m_step) {
        m_failures = 0;
        m_okStreak = 0;
        return;
    }
    QString line = QStringLiteral("[api] doi duong goi backend: %1 -> %2 | %3")
                       .arg(stepName(m_step), stepName(target), reason);
    if (!m_fallbackIp.isEmpty())
        line += QStringLiteral(" | ip=") + m_fallbackIp;
    qWarning().noquote() << line;
    m_step = target;
    m_resetRequested = true;
    m_failures = 0;
    m_okStreak = 0;
    persistState();
}

void ApiTransport::persistState()
{
    // With no writable store nothing is saved, and m_persistedStreak keeps its old value. The step
    // is stored as its enum value, which the constructor maps back through 1 and 2.
    if (!storeWritable())
        return;
    m_store->setValue(kSection, kStepKey, int(m_step));
    m_store->setValue(kSection, kStreakKey, m_okStreak);
    m_persistedStreak = m_okStreak;
}

} // namespace kelm
