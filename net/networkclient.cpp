#include "net/networkclient.h"

#include "net/apitransport.h"
#include "net/netpolicy.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QTimer>
#include <QUuid>

namespace kelm {

struct NetworkClient::Diag
{
    QString reqId;
    QElapsedTimer elapsed;
    QString protocol;
    QString cipher;
    bool tlsDone = false;
    bool respStarted = false;
    qint64 uploadSent = 0;
    qint64 uploadTotal = -1;
    qint64 downBytes = 0;
};

namespace {

constexpr int kResetDebounceMs = 250;

QString protocolName(QSsl::SslProtocol p)
{
    switch (p) {
    case QSsl::UnknownProtocol:
        return QStringLiteral("proto?");
    case QSsl::TlsV1_0:
        return QStringLiteral("TLSv1.0");
    case QSsl::TlsV1_1:
        return QStringLiteral("TLSv1.1");
    case QSsl::TlsV1_2:
        return QStringLiteral("TLSv1.2");
    case QSsl::TlsV1_3:
        return QStringLiteral("TLSv1.3");
    default:
        return QStringLiteral("proto-khac");
    }
}

QString yesNo(bool b)
{
    return b ? QStringLiteral("YES") : QStringLiteral("no");
}

} // namespace

NetworkClient::NetworkClient(QNetworkAccessManager* manager, QObject* parent)
    : QObject(parent), m_manager(manager)
{
    netpolicy::forceAccessible(manager);
}

NetworkClient::~NetworkClient() = default;

std::shared_ptr<NetworkClient::Pending> NetworkClient::postJson(const QUrl& url, const QByteArray& body,
                                                                std::function<void(QByteArray)> onOk,
                                                                std::function<void(QString)> onErr,
                                                                int timeoutMs)
{
    if (!m_manager) {
        if (onErr)
            onErr(QStringLiteral("No network access manager"));
        return nullptr;
    }
    QByteArray hostName;
    const QUrl target = m_transport ? m_transport->rewriteUrl(url, &hostName) : url;

    QNetworkRequest req(target);
    if (!hostName.isEmpty()) {
        // A numeric address: the TLS layer checks the certificate against the real name.
        req.setRawHeader("Host", hostName);
        req.setPeerVerifyName(QString::fromLatin1(hostName));
        QSslConfiguration tls = req.sslConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        req.setSslConfiguration(tls);
    }
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    req.setRawHeader("Accept", "application/json");
    req.setHeader(QNetworkRequest::UserAgentHeader,
                  QByteArrayLiteral("Mozilla/5.0 (Windows NT 10.0; WOW64) KelmTool/1.0"));
    req.setRawHeader("Connection", "close");
    const QString reqId = QUuid::createUuid().toString(QUuid::WithoutBraces).left(12);
    req.setRawHeader("X-ZV-Req-Id", reqId.toLatin1());

    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    if (m_manager->networkAccessible() != QNetworkAccessManager::Accessible)
        m_manager->setNetworkAccessible(QNetworkAccessManager::Accessible);
    QT_WARNING_POP

    QNetworkReply* reply = m_manager->post(req, body);
    if (!reply) {
        if (onErr)
            onErr(QStringLiteral("Request could not be created"));
        return nullptr;
    }

    auto pending = std::make_shared<Pending>();
    pending->reply = reply;
    auto diag = std::make_shared<Diag>();
    diag->reqId = reqId;
    diag->elapsed.start();

    connect(reply, &QNetworkReply::encrypted, reply, [reply, diag] {
        const QSslConfiguration c = reply->sslConfiguration();
        diag->tlsDone = true;
        diag->protocol = protocolName(c.sessionProtocol());
        diag->cipher = c.sessionCipher().name();
    });
    connect(reply, &QNetworkReply::metaDataChanged, reply, [diag] { diag->respStarted = true; });
    connect(reply, &QNetworkReply::uploadProgress, reply, [diag](qint64 sent, qint64 total) {
        diag->uploadSent = sent;
        diag->uploadTotal = total;
    });
    connect(reply, &QNetworkReply::downloadProgress, reply,
            [reply, pending, diag, onErr](qint64 received, qint64 total) {
                diag->downBytes = received;
                if (received <= kMaxBodyBytes && total <= kMaxBodyBytes)
                    return;
                writeDiag(QStringLiteral("TOO-LARGE"), reply, *diag, 0, 0);
                if (pending->done)
                    return;
                pending->done = true;
                if (pending->timer)
                    pending->timer->stop();
                reply->abort();
                if (onErr)
                    onErr(QStringLiteral("Response too large"));
            });

    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    pending->timer = timer;
    QPointer<NetworkClient> self(this);
    connect(timer, &QTimer::timeout, reply, [self, reply, pending, diag, onErr] {
        writeDiag(QStringLiteral("TIMEOUT"), reply, *diag, 0, 0);
        if (pending->done)
            return;
        pending->done = true;
        pending->timer->stop();
        reply->abort();
        if (self)
            self->reportOutcome(reply, *diag);
        if (onErr)
            onErr(QStringLiteral("Request timed out"));
    });
    timer->start(timeoutMs < 1 ? m_defaultTimeoutMs : timeoutMs);

    connect(reply, &QNetworkReply::finished, this,
            [this, reply, pending, diag, onOk, onErr] { onFinished(reply, pending, diag, onOk, onErr); });
    return pending;
}

void NetworkClient::onFinished(QNetworkReply* reply, const std::shared_ptr<Pending>& pending,
                               const std::shared_ptr<Diag>& diag, const std::function<void(QByteArray)>& onOk,
                               const std::function<void(QString)>& onErr)
{
    reply->deleteLater();
    if (pending->done)
        return;
    if (reply->error() != QNetworkReply::NoError) {
        writeDiag(QStringLiteral("finished-ERR"), reply, *diag, 0, 0);
        reportOutcome(reply, *diag);
        pending->done = true;
        if (pending->timer)
            pending->timer->stop();
        if (onErr)
            onErr(reply->errorString());
        return;
    }
    reportOutcome(reply, *diag);
    pending->done = true;
    if (pending->timer)
        pending->timer->stop();
    const QByteArray data = reply->readAll();
    if (data.size() > kMaxBodyBytes) {
        if (onErr)
            onErr(QStringLiteral("Response too large"));
        return;
    }
    if (m_okLineTimer.isValid() && m_okLineTimer.elapsed() < m_okLineIntervalMs) {
        ++m_folded;
    } else {
        writeDiag(QStringLiteral("finished-OK"), reply, *diag, data.size(), m_folded);
        m_okLineTimer.restart();
        m_folded = 0;
    }
    if (onOk)
        onOk(data);
}

void NetworkClient::reportOutcome(QNetworkReply* reply, const Diag& diag)
{
    if (!m_transport || !reply)
        return;
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        m_transport->noteSuccess();
    } else {
        int kind = ApiTransport::Other;
        if (diag.tlsDone || diag.respStarted) {
            kind = ApiTransport::ServerReached;
        } else {
            switch (reply->error()) {
            case QNetworkReply::RemoteHostClosedError:
            case QNetworkReply::HostNotFoundError:
            case QNetworkReply::SslHandshakeFailedError:
                kind = ApiTransport::Connection;
                break;
            default:
                break;
            }
        }
        m_transport->noteFailure(kind);
    }
    if (m_transport->resetRequested()) {
        m_transport->clearResetRequested();
        resetConnections();
    }
}

void NetworkClient::resetConnections()
{
    if (!m_manager)
        return;
    if (m_resetTimer.isValid() && m_resetTimer.elapsed() < kResetDebounceMs)
        return;
    m_resetTimer.restart();
    QMetaObject::invokeMethod(
        this, [this] { netpolicy::dropIdleConnections(m_manager); }, Qt::QueuedConnection);
}

void NetworkClient::writeDiag(const QString& tag, QNetworkReply* reply, const Diag& diag, qint64 bytes,
                              int folded)
{
    // One pass each: a URL may itself hold "%7" and the like.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    QString line =
        QStringLiteral("[netdiag] %1 req=%2 | %3 | HTTP=%4 %5 | netErr=%6 (%7) | bytes=%8")
            .arg(tag, diag.reqId.isEmpty() ? QStringLiteral("-") : diag.reqId, reply->url().toString(),
                 status.isValid() ? status.toString() : QStringLiteral("-"),
                 reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString(),
                 QString::number(int(reply->error())), reply->errorString(), QString::number(bytes));
    const QString proto = diag.protocol.isEmpty() ? QString() : QStringLiteral("(") + diag.protocol;
    QString cipher;
    if (!diag.cipher.isEmpty())
        cipher = QStringLiteral(" ") + diag.cipher + QStringLiteral(")");
    else if (!diag.protocol.isEmpty())
        cipher = QStringLiteral(")");
    line += QStringLiteral(" | stage tls=%1%6%7 upload=%2/%3 respStarted=%4 downBytes=%5")
                .arg(yesNo(diag.tlsDone), QString::number(diag.uploadSent),
                     diag.uploadTotal < 0 ? QStringLiteral("?") : QString::number(diag.uploadTotal),
                     yesNo(diag.respStarted), QString::number(diag.downBytes), proto, cipher);
    line += QStringLiteral(" ms=") + QString::number(diag.elapsed.isValid() ? diag.elapsed.elapsed() : 0);
    if (folded > 0)
        line += QStringLiteral(" | gop %1 luot em truoc do").arg(folded);
    qWarning().noquote() << line;
}

} // namespace kelm
