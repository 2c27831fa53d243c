#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostInfo>
#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

namespace kelm {

class KeyValueStore;

// How each backend request travels: HTTPS by name, HTTPS to a remembered IPv4
// address of the host, or plain HTTP. Moves down after two failures in a row,
// climbs back after 30 successes, and keeps its state in the store's "net"
// section so a restart resumes where the last run ended.
class ApiTransport : public QObject
{
    Q_OBJECT
public:
    enum Step { HttpsByName = 0, HttpsToIp = 1, PlainHttp = 2 };
    enum FailureKind { Connection = 1, Other = 2, ServerReached = 3 };
    // Which addresses may be stored or taken from the resolver. Tests widen it
    // to loopback; the program keeps public addresses only.
    enum class AddressPolicy { PublicOnly, AllowLoopback };

    struct Timing
    {
        int lookupGapMs = 30000;
        int dohGapMs = 60000;
        int dohTimeoutMs = 6000;
    };

    static constexpr int kFailuresBeforeMove = 2;
    static constexpr int kSuccessesBeforeClimb = 30;

    explicit ApiTransport(KeyValueStore* store, AddressPolicy policy = AddressPolicy::PublicOnly,
                          QObject* parent = nullptr);
    ~ApiTransport() override;

    QUrl rewriteUrl(const QUrl& url, QByteArray* hostOut = nullptr);
    void noteSuccess();
    void noteFailure(int kind);
    bool resetRequested() const { return m_resetRequested; }
    void clearResetRequested() { m_resetRequested = false; }

    static bool isPublicIPv4(const QString& text, AddressPolicy policy = AddressPolicy::PublicOnly);
    static QString stepName(int step);

    Step step() const { return m_step; }
    int okStreak() const { return m_okStreak; }
    QString fallbackIp() const { return m_fallbackIp; }
    QString fallbackIpHost() const { return m_fallbackIpHost; }

    void setTiming(const Timing& timing) { m_timing = timing; }
    void setResolverUrl(const QUrl& url) { m_resolverUrl = url; }

protected:
    // The system host-name lookup; its result must reach onHostLookup.
    virtual void startHostLookup(const QString& host);
    void onHostLookup(const QString& host, const QHostInfo& result);

private:
    void ensureFallbackIp(const QString& host);
    void resolveOverHttps(const QString& host);
    void onDohReply(const QString& host, QNetworkReply* reply);
    QString parseDohAnswer(const QByteArray& bytes) const;
    void loadRememberedIp();
    void rememberIp(const QString& host, const QString& ip);
    void switchStep(Step target, const QString& reason);
    void persistState();
    bool ipKnownForCurrentHost() const;
    bool storeWritable() const;

    KeyValueStore* m_store = nullptr;
    Step m_step = HttpsByName;
    QString m_fallbackIp;
    QString m_fallbackIpHost;
    QString m_backendHost;
    bool m_lookupInFlight = false;
    bool m_ipFromStore = false;
    bool m_staleWarned = false;
    QString m_lastSavedIp;
    QString m_lastSavedHost;
    qint64 m_lastSavedAtMs = 0;
    QElapsedTimer m_lookupTimer;
    QNetworkAccessManager* m_dohManager = nullptr;
    bool m_dohInFlight = false;
    QElapsedTimer m_dohTimer;
    int m_lastFailureKind = 0;
    int m_failures = 0;
    int m_okStreak = 0;
    int m_persistedStreak = 0;
    bool m_resetRequested = false;

    AddressPolicy m_policy = AddressPolicy::PublicOnly;
    Timing m_timing;
    QUrl m_resolverUrl;
};

} // namespace kelm
