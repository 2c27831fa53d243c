/*
 * Serves a canned HTTP 200 reply from a byte array kept in memory. The constructor sets the
 * request, status and no-cache headers, opens the device and queues deliver. deliver then emits
 * metaDataChanged, downloadProgress, readyRead and finished in that order, so listeners connected
 * after construction still see them. readData hands out the buffer from a moving read position.
 */
#include "net/memorynetworkreply.h"

#include <QTimer>

#include <cstring>

namespace kelm {

MemoryNetworkReply::MemoryNetworkReply(QNetworkAccessManager::Operation op, const QNetworkRequest& request,
                                       const QByteArray& contentType, const QByteArray& data, QObject* parent)
    : LocalReply(parent), m_data(data)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(op);
    setError(NoError, QString());
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QByteArrayLiteral("OK"));
    setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    setHeader(QNetworkRequest::ContentLengthHeader, qint64(m_data.size()));
    setRawHeader("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    setRawHeader("Pragma", "no-cache");
    setRawHeader("Expires", "0");
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    QTimer::singleShot(0, this, &MemoryNetworkReply::deliver);
}

MemoryNetworkReply::~MemoryNetworkReply() = default;

void MemoryNetworkReply::deliver()
{
    // An abort before the queued call runs has already finished the reply, so nothing is emitted.
    if (isFinished())
        return;
    // A listener may abort on any of these; abort() then finishes the reply.
    const qint64 n = m_data.size();
    emit metaDataChanged();
    if (isFinished())
        return;
    emit downloadProgress(n, n);
    if (isFinished())
        return;
    if (n > 0)
        emit readyRead();
    if (isFinished())
        return;
    setFinished(true);
    emit finished();
}

bool MemoryNetworkReply::isSequential() const
{
    return true;
}

qint64 MemoryNetworkReply::bytesAvailable() const
{
    // Unread bytes are the buffer size minus the read position: 10 bytes with 4 read gives 6.
    return (m_data.size() - m_pos) + QNetworkReply::bytesAvailable();
}

qint64 MemoryNetworkReply::readData(char* data, qint64 maxSize)
{
    // Returning -1 once the buffer is drained tells QIODevice readers the data has ended.
    if (m_pos >= m_data.size())
        return -1;
    const qint64 n = qMin(maxSize, qint64(m_data.size()) - m_pos);
    if (n < 1)
        return n;
    std::memcpy(data, m_data.constData() + m_pos, size_t(n));
    m_pos += n;
    return n;
}

void MemoryNetworkReply::abort()
{
    if (isFinished())
        return;
    // Dropping the buffer and position makes any later read return -1 at once.
    m_data.clear();
    m_pos = 0;
    finishCancelled(QStringLiteral("Request bị huỷ"));
}

} // namespace kelm
