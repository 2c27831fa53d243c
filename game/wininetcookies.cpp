/*
 * Copies the portal's cookies from a QNetworkCookie list into the WinINet cookie store and later
 * expires them again. buildWinInetCookies filters and formats the entries, and
 * importSessionCookiesToWinInet sets each one through setWinInetCookie, returning only those
 * WinINet accepted. clearWinInetSessionCookies overwrites exactly those entries with an expired
 * cookie of the same name, domain and path.
 */
#include "game/wininetcookies.h"

#include "game/portal.h"
#include "platform/win32/win32.h"

#include <QDateTime>
#include <QDebug>

#include <string>

namespace kelm {

WinInetCookieEntries buildWinInetCookies(const QList<QNetworkCookie>& cookies)
{
    WinInetCookieEntries out;
    const QString portalDomain = portal::cookieDomain();
    // Without a portal domain no cookie is copied, and the list stays empty.
    if (portalDomain.isEmpty())
        return out;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const QNetworkCookie& c : cookies) {
        const QString domain = c.domain().trimmed().toLower();
        if (domain.isEmpty())
            continue;
        // For example, with portal domain example.com, ".a.example.com" gives host a.example.com,
        // which ends with ".example.com" and is kept; "badexample.com" neither equals nor ends
        // with ".example.com" and is skipped.
        const QString host = domain.startsWith(QLatin1Char('.')) ? domain.mid(1) : domain;
        if (host != portalDomain && !host.endsWith(QLatin1Char('.') + portalDomain))
            continue;
        // Only persistent cookies whose expiry has already passed are dropped; session cookies and
        // cookies with an invalid date are kept. No expires attribute is written, so WinINet holds
        // each one for the session only.
        if (!c.isSessionCookie() && c.expirationDate().isValid() && c.expirationDate().toUTC() <= now)
            continue;
        const QString path = c.path().isEmpty() ? QStringLiteral("/") : c.path();
        // The URL carries only the scheme, chosen by the secure flag, and the host; the path
        // travels inside the cookie text instead.
        const QString url =
            (c.isSecure() ? QStringLiteral("https://") : QStringLiteral("http://")) + host + QLatin1Char('/');
        QString text = QString::fromUtf8(c.name()) + QLatin1Char('=') + QString::fromUtf8(c.value()) +
                       QStringLiteral("; domain=") + domain + QStringLiteral("; path=") + path;
        if (c.isSecure())
            text += QStringLiteral("; secure");
        out.append({url, text});
    }
    return out;
}

bool setWinInetCookie(const QString& url, const QString& cookieText)
{
    const std::wstring u = url.toStdWString();
    const std::wstring t = cookieText.toStdWString();
    // A null cookie name makes WinINet read the whole text as one Set-Cookie value.
    if (InternetSetCookieW(u.c_str(), nullptr, t.c_str()))
        return true;
    const unsigned long err = GetLastError();
    qWarning("[tarnax] InternetSetCookie that bai (err=%lu) cho %s", err, url.toLocal8Bit().constData());
    return false;
}

WinInetCookieEntries importSessionCookiesToWinInet(const QList<QNetworkCookie>& cookies)
{
    WinInetCookieEntries accepted;
    for (const WinInetCookieEntry& e : buildWinInetCookies(cookies)) {
        if (setWinInetCookie(e.first, e.second))
            accepted.append(e);
    }
    if (!accepted.isEmpty())
        qInfo("[tarnax] nap %d cookie phien Zing vao kho WinINet (session-only)", int(accepted.size()));
    return accepted;
}

void clearWinInetSessionCookies(const WinInetCookieEntries& entries)
{
    for (const WinInetCookieEntry& e : entries) {
        // Entries with no name (no '=' at all, or '=' first) are skipped.
        const int eq = e.second.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        // Keeping everything from the first ';' reuses the domain, path and secure parts, so the
        // expiry hits the same cookie: "sid=abc; domain=.example.com; path=/" becomes "sid=;
        // expires=Thu, 01-Jan-1970 00:00:00 GMT; domain=.example.com; path=/".
        const int semi = e.second.indexOf(QLatin1Char(';'));
        const QString rest = semi < 0 ? QString() : e.second.mid(semi);
        // A refusal is only logged by setWinInetCookie, and the loop goes on with the next entry.
        setWinInetCookie(e.first, e.second.left(eq) +
                                      QStringLiteral("=; expires=Thu, 01-Jan-1970 00:00:00 GMT") + rest);
    }
    if (!entries.isEmpty())
        qInfo("[tarnax] don %d cookie phien khoi kho WinINet", int(entries.size()));
}

} // namespace kelm
