#pragma once

#include <QNetworkRequest>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

namespace kelm {

// Every request of the updater: redirects followed unless they lead from
// HTTPS to HTTP, never from a cache, certificates verified.
QNetworkRequest updateRequest(const QString& url);
// Sends a GET after making sure the manager counts the network as accessible.
QNetworkReply* sendUpdateGet(QNetworkAccessManager* manager, const QNetworkRequest& request);

} // namespace kelm
