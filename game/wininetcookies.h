#pragma once

#include <QList>
#include <QNetworkCookie>
#include <QPair>
#include <QString>

// The Flash control does its HTTP through WinINet, whose cookie store is not
// the game cookie jar: the portal's cookies are copied there for the session
// only, and expired again by exactly the entries that were accepted.
namespace kelm {

// The URL the cookie is set for, and the cookie as a Set-Cookie value.
using WinInetCookieEntry = QPair<QString, QString>;
using WinInetCookieEntries = QList<WinInetCookieEntry>;

// The portal's cookies (the portal cookie domain and its subdomains), still
// valid, as WinINet entries without expiry. Touches nothing.
WinInetCookieEntries buildWinInetCookies(const QList<QNetworkCookie>& cookies);
// Whether WinINet accepted the cookie; a refusal is logged with its error.
bool setWinInetCookie(const QString& url, const QString& cookieText);
// The entries WinINet accepted, in order.
WinInetCookieEntries importSessionCookiesToWinInet(const QList<QNetworkCookie>& cookies);
void clearWinInetSessionCookies(const WinInetCookieEntries& entries);

} // namespace kelm
