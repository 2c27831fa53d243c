#pragma once

#include "net/localreply.h"

#include <QPointer>

namespace kelm {

// The reply a web view holds for an HTTP request: it forwards Qt's own reply,
// and when aborted it lets go of that reply instead of aborting it. The web
// engine cancels a failed subresource as soon as its status arrives, while the
// HTTP thread's error for the same reply is already queued; Qt's reply then
// sets its error twice and complains. A let-go reply takes whatever is queued
// and is deleted on the next turn, which stops its transfer.
class ForwardingReply : public LocalReply
{
    Q_OBJECT
public:
    // Takes the reply over; it must not have emitted anything yet. `parent` is
    // the manager that made it.
    explicit ForwardingReply(QNetworkReply* inner, QObject* parent);
    ~ForwardingReply() override;

    void abort() override;
    void close() override;
    bool isSequential() const override;
    qint64 bytesAvailable() const override;
    void setReadBufferSize(qint64 size) override;
    void ignoreSslErrors() override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    void sslConfigurationImplementation(QSslConfiguration& configuration) const override;
    void setSslConfigurationImplementation(const QSslConfiguration& configuration) override;
    void ignoreSslErrorsImplementation(const QList<QSslError>& errors) override;

private:
    void copyMetaData();
    void onInnerError(QNetworkReply::NetworkError code);
    void onInnerFinished();
    void letGo();

    QPointer<QNetworkReply> m_inner;
    QPointer<QObject> m_manager;
};

} // namespace kelm
