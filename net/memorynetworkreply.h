#pragma once

#include "net/localreply.h"

#include <QNetworkAccessManager>

namespace kelm {

// An HTTP 200 reply whose whole body is already in memory. Its signals arrive
// on the next turn of the event loop, as a network reply's would.
class MemoryNetworkReply : public LocalReply
{
    Q_OBJECT
public:
    MemoryNetworkReply(QNetworkAccessManager::Operation op, const QNetworkRequest& request,
                       const QByteArray& contentType, const QByteArray& data, QObject* parent);
    ~MemoryNetworkReply() override;

    bool isSequential() const override;
    qint64 bytesAvailable() const override;
    void abort() override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;

private:
    void deliver();

    QByteArray m_data;
    qint64 m_pos = 0;
};

} // namespace kelm
