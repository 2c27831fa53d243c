#pragma once

#include <QString>
#include <QUrl>

// What the program relies on of the game portal: its page addresses and its
// cookie domain, all deployment settings, read where they are used.
namespace kelm::portal {

QString loginGameUrl();
QString playGameUrl();
QString serverListUrl();
// "host" or "host:port" of the portal's identity site: the setting, or the
// login-game address's host and port when that is unset.
QString identityHost();
// Lower case, without a leading dot; empty when unset.
QString cookieDomain();
// A page is the login-game page when its host (any case) and its path are
// those of the configured address; a URL that merely contains the address
// (in its query, say) is not.
bool isLoginGamePage(const QUrl& url);

} // namespace kelm::portal
