#include "net/netpolicy.h"

#include <QDebug>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QStringList>
#include <QVariant>

#include <openssl/err.h>
#include <openssl/rand.h>

namespace kelm::netpolicy {
namespace {

constexpr const char* kForcedProperty = "kxBearerForced";
constexpr int kMaxSslErrorLines = 20;

// Touched on the GUI thread only.
int g_sslErrorLines = 0;

void selfTestRandom()
{
    ERR_clear_error();
    unsigned char buf[32];
    if (RAND_bytes(buf, int(sizeof buf)) == 1) {
        qInfo().noquote() << "[tls] RNG cua OpenSSL: OK";
        return;
    }
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    qCritical().noquote() << "[tls] RNG cua OpenSSL HONG -> moi bat tay TLS moi se that bai:"
                          << QString::fromLatin1(text);
}

} // namespace

void installTlsPolicy()
{
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
    QSslConfiguration::setDefaultConfiguration(conf);

    qWarning().noquote() << "[tls] openssl runtime=" << QSslSocket::sslLibraryVersionString()
                         << "| build=" << QSslSocket::sslLibraryBuildVersionString()
                         << "| supportsSsl=" << (QSslSocket::supportsSsl() ? "YES" : "NO");
    selfTestRandom();
}

void forceAccessible(QNetworkAccessManager* manager)
{
    if (!manager || manager->property(kForcedProperty).toBool())
        return;
    manager->setProperty(kForcedProperty, true);
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    manager->setNetworkAccessible(QNetworkAccessManager::Accessible);
    QObject::connect(manager, &QNetworkAccessManager::networkAccessibleChanged, manager,
                     [manager](QNetworkAccessManager::NetworkAccessibility a) {
                         if (a != QNetworkAccessManager::NotAccessible)
                             return;
                         qWarning().noquote() << "[bearer] Qt bao NotAccessible -> ep lai Accessible";
                         manager->setNetworkAccessible(QNetworkAccessManager::Accessible);
                     });
    QT_WARNING_POP
}

namespace {

// Waits, as a child of its manager, until no reply of that manager runs, then
// clears the manager's connection cache. One at most per manager.
class IdleConnectionDrop : public QObject
{
public:
    static constexpr const char* kName = "kelm-idle-connection-drop";

    explicit IdleConnectionDrop(QNetworkAccessManager* manager) : QObject(manager), m_manager(manager)
    {
        setObjectName(QLatin1String(kName));
    }

    void check()
    {
        if (m_done)
            return;
        bool running = false;
        for (QNetworkReply* reply : m_manager->findChildren<QNetworkReply*>()) {
            if (reply->isFinished())
                continue;
            running = true;
            if (m_watched.contains(reply))
                continue;
            m_watched.insert(reply);
            // On a later turn, once the reply's own handlers have run.
            connect(reply, &QNetworkReply::finished, this, &IdleConnectionDrop::check, Qt::QueuedConnection);
            connect(reply, &QObject::destroyed, this, [this, reply] {
                m_watched.remove(reply);
                QMetaObject::invokeMethod(
                    this, [this] { check(); }, Qt::QueuedConnection);
            });
        }
        if (running)
            return;
        m_done = true;
        setObjectName(QString());
        m_manager->clearConnectionCache();
        deleteLater();
    }

private:
    QNetworkAccessManager* m_manager;
    QSet<QObject*> m_watched;
    bool m_done = false;
};

} // namespace

void dropIdleConnections(QNetworkAccessManager* manager)
{
    if (!manager)
        return;
    if (manager->findChild<QObject*>(QLatin1String(IdleConnectionDrop::kName), Qt::FindDirectChildrenOnly))
        return; // already waiting
    (new IdleConnectionDrop(manager))->check();
}

const char* const kTooLargeProperty = "kelmTooLarge";

void capReplySize(QNetworkReply* reply, qint64 maxBytes)
{
    if (!reply)
        return;
    const auto check = [reply, maxBytes](qint64 bytes) {
        if (bytes <= maxBytes || reply->isFinished())
            return;
        reply->setProperty(kTooLargeProperty, true);
        reply->abort();
    };
    // The progress signal is rationed; the announced length and each arrival are not.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, check] {
        check(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply,
                     [reply, check] { check(reply->bytesAvailable()); });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [check](qint64 received, qint64 total) { check(qMax(received, total)); });
}

void attachSslErrorLog(QNetworkAccessManager* manager)
{
    if (!manager)
        return;
    QObject::connect(manager, &QNetworkAccessManager::sslErrors, manager,
                     [](QNetworkReply* reply, const QList<QSslError>& errors) {
                         if (g_sslErrorLines >= kMaxSslErrorLines)
                             return;
                         ++g_sslErrorLines;
                         QStringList parts;
                         for (const QSslError& e : errors)
                             parts << QStringLiteral("#%1 %2").arg(int(e.error())).arg(e.errorString());
                         QString line = QStringLiteral("[tls] sslErrors | %1 | %2")
                                            .arg(reply ? reply->url().toString() : QString(),
                                                 parts.join(QStringLiteral(" ; ")));
                         if (g_sslErrorLines == kMaxSslErrorLines)
                             line += QStringLiteral(" | (het tran log sslErrors)");
                         qWarning().noquote() << line;
                     });
}

} // namespace kelm::netpolicy
