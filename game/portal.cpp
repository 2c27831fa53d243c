/*
 * Reads the portal settings from the deployment configuration, trimmed, on every call, and derives
 * the identity host, the cookie domain and the login-page test from them. Nothing is cached, so a
 * changed setting is seen by the next call.
 */
#include "game/portal.h"

#include "core/deployment.h"

namespace kelm::portal {
namespace {

QString setting(const char* key)
{
    return deployment().string(QLatin1String(key)).trimmed();
}

QString normalizedPath(const QUrl& url)
{
    // Returns the decoded path without trailing slashes, so "/login-game/" and "/login-game"
    // compare equal; a path made only of slashes becomes empty.
    QString path = url.path(QUrl::FullyDecoded);
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

} // namespace

QString loginGameUrl()
{
    return setting(DeploymentSettings::PortalLoginGameUrl);
}

QString playGameUrl()
{
    return setting(DeploymentSettings::PortalPlayGameUrl);
}

QString serverListUrl()
{
    return setting(DeploymentSettings::PortalServerListUrl);
}

QString identityHost()
{
    const QString configured = setting(DeploymentSettings::PortalIdentityHost);
    if (!configured.isEmpty())
        return configured;
    const QString login = loginGameUrl();
    if (login.isEmpty())
        return QString();
    const QUrl url = QUrl::fromUserInput(login);
    const QString host = url.host(QUrl::FullyEncoded);
    return url.port() < 0 || host.isEmpty() ? host : host + QLatin1Char(':') + QString::number(url.port());
}

QString cookieDomain()
{
    QString domain = setting(DeploymentSettings::PortalCookieDomain).toLower();
    while (domain.startsWith(QLatin1Char('.')))
        domain.remove(0, 1);
    return domain;
}

bool isLoginGamePage(const QUrl& url)
{
    const QString configured = loginGameUrl();
    if (configured.isEmpty() || !url.isValid())
        return false;
    // The setting may be given without a scheme ("host/login-game").
    QUrl login = QUrl::fromUserInput(configured);
    if (login.host().isEmpty())
        return false;
    // Scheme, query and fragment are not compared, so the http and https forms of the page both
    // match.
    return url.host(QUrl::FullyDecoded).compare(login.host(QUrl::FullyDecoded), Qt::CaseInsensitive) == 0 &&
           normalizedPath(url).compare(normalizedPath(login), Qt::CaseInsensitive) == 0;
}

} // namespace kelm::portal
