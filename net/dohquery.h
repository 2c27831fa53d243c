#pragma once

#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

namespace kelm {

// The A-record question to a DNS-over-HTTPS resolver with a JSON interface;
// resolver is the full address of its "/resolve" endpoint.
inline QNetworkRequest dohRequest(QUrl resolver, const QString& host)
{
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("name"), host);
    q.addQueryItem(QStringLiteral("type"), QStringLiteral("A"));
    resolver.setQuery(q);
    QNetworkRequest req(resolver);
    req.setRawHeader("Accept", "application/dns-json");
    return req;
}

} // namespace kelm
