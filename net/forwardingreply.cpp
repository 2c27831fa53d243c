/*
 * Wraps a reply made by the manager and passes its request, metadata, data and signals through to
 * the holder, who reads only from this object. The device is opened unbuffered, so every read goes
 * through readData straight to the inner reply. Aborting does not abort the inner reply: letGo
 * disconnects it, hands it back to the manager and schedules its deletion, and then this reply
 * finishes itself as cancelled. Once m_inner is null, the forwarding members do nothing, report no
 * inner bytes, or return -1.
 */
#include "net/forwardingreply.h"

#include <QSslConfiguration>

namespace kelm {

// The parent is kept in m_manager so that letGo can hand the inner reply back to it later.
ForwardingReply::ForwardingReply(QNetworkReply* inner, QObject* parent)
    : LocalReply(parent), m_inner(inner), m_manager(parent)
{
    // While it is held, the inner reply is a child of this object. The destructor calls letGo,
    // which reparents it before QObject deletes this object's children, so it is never deleted as
    // one of them.
    inner->setParent(this);
    setRequest(inner->request());
    setOperation(inner->operation());
    setUrl(inner->url());
    // Unbuffered means QIODevice keeps no copy of its own; bytesAvailable and readData ask the
    // inner reply directly.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);

    // Metadata is copied before the signal is re-emitted, so listeners find the headers and
    // attributes already on this reply.
    connect(inner, &QNetworkReply::metaDataChanged, this, [this] {
        copyMetaData();
        emit metaDataChanged();
    });
    connect(inner, &QNetworkReply::readyRead, this, &QNetworkReply::readyRead);
    connect(inner, &QNetworkReply::downloadProgress, this, &QNetworkReply::downloadProgress);
    connect(inner, &QNetworkReply::uploadProgress, this, &QNetworkReply::uploadProgress);
    // Error and finished go through handlers so this reply records its own error and finished
    // state before emitting.
    connect(inner, &QNetworkReply::errorOccurred, this, &ForwardingReply::onInnerError);
    connect(inner, &QNetworkReply::finished, this, &ForwardingReply::onInnerFinished);
    connect(inner, &QNetworkReply::encrypted, this, &QNetworkReply::encrypted);
    connect(inner, &QNetworkReply::sslErrors, this, &QNetworkReply::sslErrors);
    connect(inner, &QNetworkReply::preSharedKeyAuthenticationRequired, this,
            &QNetworkReply::preSharedKeyAuthenticationRequired);
    connect(inner, &QNetworkReply::redirected, this, &QNetworkReply::redirected);
    // This one runs the other way: a listener's approval of a redirect on this reply reaches the
    // inner reply.
    connect(this, &QNetworkReply::redirectAllowed, inner, &QNetworkReply::redirectAllowed);
}

ForwardingReply::~ForwardingReply()
{
    letGo();
}

// Only attributes the inner reply actually holds are set, so an invalid value never overwrites one
// copied earlier. The loop walks the Attribute enum numerically from HttpStatusCodeAttribute to
// AutoDeleteReplyOnFinishAttribute.
void ForwardingReply::copyMetaData()
{
    if (!m_inner)
        return;
    setUrl(m_inner->url());
    for (const QNetworkReply::RawHeaderPair& h : m_inner->rawHeaderPairs())
        setRawHeader(h.first, h.second);
    for (int a = QNetworkRequest::HttpStatusCodeAttribute;
         a <= QNetworkRequest::AutoDeleteReplyOnFinishAttribute; ++a) {
        const auto code = QNetworkRequest::Attribute(a);
        const QVariant v = m_inner->attribute(code);
        if (v.isValid())
            setAttribute(code, v);
    }
}

void ForwardingReply::onInnerError(QNetworkReply::NetworkError code)
{
    setError(code, m_inner ? m_inner->errorString() : QString());
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    emit error(code);
    QT_WARNING_POP
    emit errorOccurred(code);
}

// Metadata is copied again so the final status and headers are in place before finished is
// emitted.
void ForwardingReply::onInnerFinished()
{
    copyMetaData();
    if (m_inner && m_inner->error() != NoError)
        setError(m_inner->error(), m_inner->errorString());
    setFinished(true);
    emit finished();
}

// m_inner is cleared first, so anything that re-enters during the disconnect finds nothing to
// forward to.
void ForwardingReply::letGo()
{
    QNetworkReply* inner = m_inner.data();
    m_inner.clear();
    if (!inner)
        return;
    disconnect(inner, nullptr, this, nullptr);
    disconnect(this, nullptr, inner, nullptr);
    // Back to the manager it came from, so it never outlives it (the engine
    // takes this reply from the manager when it is done with it).
    inner->setParent(m_manager.data());
    // Never abort it: what the HTTP thread already queued for it is taken
    // first, and the deletion ends the transfer.
    inner->deleteLater();
}

// Abort does nothing once the reply has finished. Otherwise it closes the device, releases the
// inner reply, and ends with OperationCanceledError.
void ForwardingReply::abort()
{
    if (isFinished())
        return;
    QNetworkReply::close();
    letGo();
    finishCancelled(QStringLiteral("Operation canceled"));
}

// Closing before the reply has finished counts as an abort.
void ForwardingReply::close()
{
    if (isFinished())
        QNetworkReply::close();
    else
        abort();
}

bool ForwardingReply::isSequential() const
{
    return true;
}

// The base count covers what QIODevice holds for this reply, and the inner reply's unread bytes
// are added to it.
qint64 ForwardingReply::bytesAvailable() const
{
    return QNetworkReply::bytesAvailable() + (m_inner ? m_inner->bytesAvailable() : 0);
}

// After letGo there is no source, and -1 is what QIODevice reads as an error or the end.
qint64 ForwardingReply::readData(char* data, qint64 maxSize)
{
    return m_inner ? m_inner->read(data, maxSize) : -1;
}

void ForwardingReply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    if (m_inner)
        m_inner->setReadBufferSize(size);
}

void ForwardingReply::ignoreSslErrors()
{
    if (m_inner)
        m_inner->ignoreSslErrors();
}

void ForwardingReply::ignoreSslErrorsImplementation(const QList<QSslError>& errors)
{
    if (m_inner)
        m_inner->ignoreSslErrors(errors);
}

// With no inner reply, the configuration passed in is left untouched.
void ForwardingReply::sslConfigurationImplementation(QSslConfiguration& configuration) const
{
    if (m_inner)
        configuration = m_inner->sslConfiguration();
}

void ForwardingReply::setSslConfigurationImplementation(const QSslConfiguration& configuration)
{
    if (m_inner)
        m_inner->setSslConfiguration(configuration);
}

} // namespace kelm
