#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace kelm {

class ApiTransport;

// Sends the backend's JSON POSTs over the shared manager: the transport
// ladder picks the way, the reply is watched for time and size, exactly one
// callback runs, and the ladder hears how it went.
class NetworkClient : public QObject
{
    Q_OBJECT
public:
    static constexpr int kDefaultTimeoutMs = 60000;
    static constexpr qint64 kMaxBodyBytes = 4194304;

    struct Pending
    {
        bool done = false;
        QPointer<QTimer> timer;
        QPointer<QNetworkReply> reply;
    };

    explicit NetworkClient(QNetworkAccessManager* manager, QObject* parent = nullptr);
    ~NetworkClient() override;

    void setTransport(ApiTransport* transport) { m_transport = transport; }
    ApiTransport* transport() const { return m_transport; }

    // timeoutMs below 1 means the default. Null when nothing was sent.
    std::shared_ptr<Pending> postJson(const QUrl& url, const QByteArray& body,
                                      std::function<void(QByteArray)> onOk,
                                      std::function<void(QString)> onErr, int timeoutMs);

    // Debounced, queued clearing of the manager's connection cache.
    void resetConnections();

    int defaultTimeoutMs() const { return m_defaultTimeoutMs; }
    // Tests shorten the quiet time between two "finished-OK" lines.
    void setOkLineIntervalMs(int ms) { m_okLineIntervalMs = ms; }

private:
    struct Diag;
    void onFinished(QNetworkReply* reply, const std::shared_ptr<Pending>& pending,
                    const std::shared_ptr<Diag>& diag, const std::function<void(QByteArray)>& onOk,
                    const std::function<void(QString)>& onErr);
    void reportOutcome(QNetworkReply* reply, const Diag& diag);
    static void writeDiag(const QString& tag, QNetworkReply* reply, const Diag& diag, qint64 bytes,
                          int folded);

    QPointer<QNetworkAccessManager> m_manager;
    ApiTransport* m_transport = nullptr;
    int m_defaultTimeoutMs = kDefaultTimeoutMs;
    int m_okLineIntervalMs = 3000;
    QElapsedTimer m_resetTimer;
    QElapsedTimer m_okLineTimer;
    int m_folded = 0;
};

} // namespace kelm
