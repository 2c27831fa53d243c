#pragma once

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QSet>
#include <QString>
#include <QVector>

namespace kelm {

class RequestInterceptor;

// The network manager of one web view: browser identity towards the portal,
// signed POSTs and an idle watchdog towards the backend, interceptors that may
// answer from memory, and a log of failed requests.
class PlatformNetworkManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    static constexpr int kDefaultWatchdogMs = 20000;

    explicit PlatformNetworkManager(QObject* parent = nullptr);
    ~PlatformNetworkManager() override;

    void addBackendHost(const QString& host);
    bool isBackendHost(const QUrl& url) const;
    // scope 0: asked for requests outside the backend hosts; 1: for every request.
    void addInterceptor(RequestInterceptor* interceptor, int scope);
    void removeInterceptor(RequestInterceptor* interceptor);

    // Tests shorten the idle watchdog.
    void setWatchdogIntervalMs(int ms) { m_watchdogMs = ms; }

    static QString browserUserAgent();

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request,
                                 QIODevice* outgoingData) override;

private:
    struct Entry
    {
        RequestInterceptor* interceptor;
        int scope;
    };

    void attachWatchdog(QNetworkReply* reply);
    void attachFailureLog(QNetworkReply* reply, Operation op);

    QSet<QString> m_backendHosts;
    QVector<Entry> m_interceptors;
    QByteArray m_serverListUrl;
    QByteArray m_signingKey;
    int m_watchdogMs = kDefaultWatchdogMs;
};

} // namespace kelm
