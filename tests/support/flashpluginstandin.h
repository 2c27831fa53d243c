#pragma once

// Stands in for the Flash plug-in in a real QtWebKit page: a plug-in factory
// for "application/x-shockwave-flash" whose movie object requests the embed's
// src through the view's network manager, as the player does, and records
// what came back. A test can make a movie fetch its URL again, as the proxy
// loader does when it fetches the game's own loader.
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QWebPluginFactory>
#include <QWidget>

#include <functional>
#include <memory>

namespace kelmtest {

struct MovieLoad
{
    QUrl url;
    QByteArray bytes;
    QByteArray contentType;
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
};

class FlashPluginStandIn : public QWebPluginFactory
{
public:
    struct State
    {
        QNetworkAccessManager* nam = nullptr;
        QList<MovieLoad> loads;
        QList<QPointer<QWidget>> movies;
        QList<QUrl> movieUrls;
        std::function<QWidget*()> makeMovie;
    };

    explicit FlashPluginStandIn(QNetworkAccessManager* nam, QObject* parent = nullptr)
        : QWebPluginFactory(parent), m_state(std::make_shared<State>())
    {
        m_state->nam = nam;
    }

    QList<Plugin> plugins() const override
    {
        MimeType mime;
        mime.name = QStringLiteral("application/x-shockwave-flash");
        mime.fileExtensions = QStringList{QStringLiteral("swf")};
        Plugin p;
        p.name = QStringLiteral("Shockwave Flash stand-in");
        p.mimeTypes = {mime};
        return {p};
    }

    QObject* create(const QString&, const QUrl& url, const QStringList&, const QStringList&) const override
    {
        QWidget* movie = m_state->makeMovie ? m_state->makeMovie() : new QWidget;
        movie->setMinimumSize(100, 100);
        m_state->movies << movie;
        m_state->movieUrls << url;
        fetch(url);
        return movie;
    }

    // The player's own request for a URL, through the page's manager.
    void fetch(const QUrl& url) const
    {
        std::shared_ptr<State> state = m_state;
        QNetworkReply* reply = state->nam->get(QNetworkRequest(url));
        QObject::connect(reply, &QNetworkReply::finished, reply, [state, reply, url] {
            MovieLoad load;
            load.url = url;
            load.bytes = reply->readAll();
            load.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
            load.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            load.error = reply->error();
            state->loads << load;
            reply->deleteLater();
        });
    }

    // The object each embed becomes (a plain widget by default).
    void setMovieMaker(std::function<QWidget*()> make) { m_state->makeMovie = std::move(make); }

    const QList<MovieLoad>& loads() const { return m_state->loads; }
    int movieCount() const { return m_state->movies.size(); }
    QUrl movieUrl(int i) const { return m_state->movieUrls.value(i); }
    void clear()
    {
        m_state->loads.clear();
        m_state->movies.clear();
        m_state->movieUrls.clear();
    }

private:
    std::shared_ptr<State> m_state;
};

} // namespace kelmtest
