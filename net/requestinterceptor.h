#pragma once

#include <QNetworkAccessManager>

class QIODevice;
class QNetworkReply;
class QNetworkRequest;

namespace kelm {

// Something that may answer a web view's request itself. A non-null reply,
// parented to the given manager, ends the chain; null passes the request on.
class RequestInterceptor
{
public:
    virtual ~RequestInterceptor() = default;
    virtual QNetworkReply* intercept(QNetworkAccessManager::Operation op, const QNetworkRequest& request,
                                     QIODevice* outgoingData, QNetworkAccessManager* manager) = 0;
};

} // namespace kelm
