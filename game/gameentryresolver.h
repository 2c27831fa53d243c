#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QTimer>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

namespace kelm {

// Finds the game's loader movie from the portal's play page: the page, then
// its iframes breadth-first, through the game view's network manager so that
// the portal session cookies go along.
class GameEntryResolver : public QObject
{
    Q_OBJECT
public:
    static constexpr int DefaultRequestTimeoutMs = 60000;

    explicit GameEntryResolver(QNetworkAccessManager* manager, QObject* parent = nullptr);
    ~GameEntryResolver() override;

    void setRequestTimeout(int ms) { m_requestTimeoutMs = ms; }
    bool isRunning() const { return m_running; }

    // Abandons any resolution under way without a signal.
    void start(const QUrl& url);
    void stop();

    static QString unescapeHtml(const QString& text);
    static QUrl findLoaderUrl(const QByteArray& html, const QUrl& pageUrl);
    static QList<QUrl> findIframes(const QByteArray& html, const QUrl& pageUrl);

signals:
    void resolved(QUrl loaderUrl);
    void failed(QString reason);
    void needsRelogin();
    void step(QString message);

private:
    void fetchNext();
    // Takes what arrived, up to the page limit; true once the limit is reached.
    bool readPage(QNetworkReply* reply);
    // cut: the page reached the limit before it finished, and is abandoned.
    void takePage(QNetworkReply* reply, int depth, bool cut);
    static QString pageError(QNetworkReply* reply, bool cut);
    void onReplyFinished(QNetworkReply* reply, int depth, bool cut);
    void onRequestTimeout();
    void fail(const QString& reason);
    void failNoLoader(const QString& detail);
    void finish();

    QNetworkAccessManager* m_manager;
    QList<QPair<QUrl, int>> m_queue;
    QSet<QString> m_fetched;
    QNetworkReply* m_pending = nullptr;
    QByteArray m_page; // the pending page as read so far
    QTimer m_timer;
    bool m_running = false;
    int m_pagesFetched = 0;
    int m_maxDepth = 3;
    int m_maxPages = 8;
    int m_requestTimeoutMs = DefaultRequestTimeoutMs;
};

} // namespace kelm
