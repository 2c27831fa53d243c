#pragma once

// The game movie as the page sees it: a plug-in object whose script-callable
// functions are the movie's own (_zv_resolve, _zv_event, _tool_server_msg,
// PercentLoaded). It records what the program sends it and can stop
// answering to look dead. Tests make it call the program through the page's
// script functions, as the player does through ExternalInterface, and post
// the proxy loader's "/command" requests through the page's network manager.
#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <QWidget>

namespace kelmtest {

// The proxy loader: it speaks only the older protocol.
class LoaderMovieStandIn : public QWidget
{
    Q_OBJECT
public:
    struct Posted
    {
        int status = 0;
        QByteArray contentType;
        QByteArray body;
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
    };

    QStringList resolved; // compact JSON of each envelope
    QStringList events;
    QStringList serverMsgs;
    QList<Posted> posted; // answers to postCommand, in the order they came
    bool dead = false;
    QPointer<QNetworkAccessManager> nam; // the page's manager

    // A request of the movie through the page's manager (POST by default).
    void postCommand(const QUrl& url, const QByteArray& body, bool get = false)
    {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        QNetworkReply* reply = get ? nam->get(request) : nam->post(request, body);
        connect(reply, &QNetworkReply::finished, this, [this, reply] {
            Posted p;
            p.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            p.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
            p.body = reply->readAll();
            p.error = reply->error();
            posted << p;
            reply->deleteLater();
        });
    }

public slots:
    void _tool_server_msg(const QString& message) { serverMsgs << message; }
    QVariant PercentLoaded() { return dead ? QVariant() : QVariant(100); }

protected:
    static QString text(const QVariantMap& map)
    {
        return QString::fromUtf8(
            QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
    }
};

// The game movie: the bridge's entry points as well.
class MovieStandIn : public LoaderMovieStandIn
{
    Q_OBJECT
public slots:
    void _zv_resolve(const QVariantMap& envelope) { resolved << text(envelope); }
    void _zv_event(const QVariantMap& packet) { events << text(packet); }
};

} // namespace kelmtest
