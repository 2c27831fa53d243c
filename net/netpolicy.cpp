#include "net/netpolicy.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QNetworkReply>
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
