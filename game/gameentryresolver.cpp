/*
 * Finds the URL of the game's Loading.swf by fetching a start page and then, breadth first, the
 * frames it embeds, until some page names that file. start() seeds a queue of (URL, depth) pairs,
 * and fetchNext() takes them one at a time, so at most one reply is pending. Each reply is read in
 * pieces up to MaxPageBytes and passed to onReplyFinished, which searches it and queues frames not
 * yet fetched. The crawl ends with resolved, failed or needsRelogin, and step reports progress
 * along the way.
 */
#include "game/gameentryresolver.h"

#include "core/errorcatalog.h"
#include "game/portal.h"
#include "net/platformnetworkmanager.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>

#include <utility>

namespace kelm {
namespace {

const char LoaderName[] = "Loading.swf";
constexpr int MaxPageBytes = 4 * 1024 * 1024;
// What the reply may hold unread; the page is taken from it as it arrives.
constexpr qint64 ReadBufferBytes = 256 * 1024;

bool isWebUrl(const QUrl& url)
{
    return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

QUrl resolveAgainst(const QUrl& page, const QString& ref)
{
    return page.resolved(QUrl(ref, QUrl::TolerantMode));
}

} // namespace

GameEntryResolver::GameEntryResolver(QNetworkAccessManager* manager, QObject* parent)
    : QObject(parent), m_manager(manager)
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &GameEntryResolver::onRequestTimeout);
}

GameEntryResolver::~GameEntryResolver()
{
    stop();
}

// Calling stop() first means a second start abandons the earlier crawl and its reply. The visited
// set is cleared only here.
void GameEntryResolver::start(const QUrl& url)
{
    stop();
    if (!m_manager) {
        fail(ErrorCatalog::userMessage(QStringLiteral("G1004")));
        return;
    }
    if (!url.isValid()) {
        fail(ErrorCatalog::userMessage(QStringLiteral("G1005")));
        return;
    }
    m_running = true;
    m_pagesFetched = 0;
    m_fetched.clear();
    m_queue.clear();
    m_queue.append({url, 0});
    emit step(QStringLiteral("bắt đầu: %1").arg(url.toString()));
    fetchNext();
}

// Disconnecting before abort() matters: abort emits finished, which would otherwise reach
// onReplyFinished for an abandoned request.
void GameEntryResolver::stop()
{
    m_timer.stop();
    if (QNetworkReply* reply = m_pending) {
        m_pending = nullptr;
        disconnect(reply, nullptr, this, nullptr);
        reply->abort();
        reply->deleteLater();
    }
    m_page.clear();
    m_queue.clear();
    m_running = false;
}

void GameEntryResolver::finish()
{
    m_running = false;
    m_queue.clear();
    m_timer.stop();
}

void GameEntryResolver::fail(const QString& reason)
{
    finish();
    emit failed(reason);
}

void GameEntryResolver::failNoLoader(const QString& detail)
{
    const QString message = ErrorCatalog::reportAndDescribe(QStringLiteral("G1006"), detail);
    finish();
    emit failed(message);
}

void GameEntryResolver::fetchNext()
{
    if (m_queue.isEmpty()) {
        failNoLoader(
            QStringLiteral("khong thay %1 trong trang chinh lan iframe (het hang doi) -> may chu VNG "
                           "khong tra loi kip")
                .arg(QLatin1String(LoaderName)));
        return;
    }
    // An empty queue means every frame was tried. The page count bounds the work even while new
    // frames keep turning up.
    if (m_pagesFetched >= m_maxPages) {
        failNoLoader(
            QStringLiteral("da tai %1 trang ma khong thay Loading.swf -> may chu VNG khong tra loi kip")
                .arg(m_pagesFetched));
        return;
    }
    const QPair<QUrl, int> next = m_queue.takeFirst();
    m_fetched.insert(next.first.toString(QUrl::FullyEncoded));
    ++m_pagesFetched;

    QNetworkRequest request(next.first);
    request.setHeader(QNetworkRequest::UserAgentHeader, PlatformNetworkManager::browserUserAgent());
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    request.setAttribute(QNetworkRequest::FollowRedirectsAttribute, true);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    if (m_manager->networkAccessible() != QNetworkAccessManager::Accessible)
        m_manager->setNetworkAccessible(QNetworkAccessManager::Accessible);
    QT_WARNING_POP

    QNetworkReply* reply = m_manager->get(request);
    // Qt stops fetching once this much is unread, which lets readPage cap memory by taking at most
    // MaxPageBytes.
    reply->setReadBufferSize(ReadBufferBytes);
    m_pending = reply;
    m_page.clear();
    const int depth = next.second;
    // The page is read as it arrives; once it passes the limit the rest is
    // never fetched, so memory follows the limit, not the page.
    connect(reply, &QNetworkReply::readyRead, this, [this, reply, depth] {
        // Comparing with m_pending ignores signals from a reply already released. A full page is
        // taken at once with cut set.
        if (m_pending == reply && readPage(reply))
            takePage(reply, depth, true);
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, depth] {
        if (m_pending != reply)
            return;
        readPage(reply);
        takePage(reply, depth, false);
    });
    m_timer.start(m_requestTimeoutMs);
}

// Reads only what still fits, so m_page never exceeds the limit. Example: with 10 bytes of room
// left, at most 10 are read, and the result is true.
bool GameEntryResolver::readPage(QNetworkReply* reply)
{
    m_page += reply->read(MaxPageBytes - m_page.size());
    return m_page.size() >= MaxPageBytes;
}

// The disconnect comes before abort, so the finished signal that abort emits is not handled a
// second time.
void GameEntryResolver::takePage(QNetworkReply* reply, int depth, bool cut)
{
    m_timer.stop();
    m_pending = nullptr;
    disconnect(reply, nullptr, this, nullptr);
    if (cut)
        reply->abort();
    reply->deleteLater();
    onReplyFinished(reply, depth, cut);
}

// A cut page has no error set yet, so only an HTTP status of 400 or more counts; a missing status
// reads as 0 and passes.
QString GameEntryResolver::pageError(QNetworkReply* reply, bool cut)
{
    if (!cut)
        return reply->error() == QNetworkReply::NoError ? QString() : reply->errorString();
    // Qt names an error status only once the page has finished.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 400)
        return {};
    return QStringLiteral("HTTP %1 %2")
        .arg(status)
        .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
}

// The finished handler then reports the cancellation and moves on to the next queued page.
void GameEntryResolver::onRequestTimeout()
{
    if (m_pending)
        m_pending->abort();
}

void GameEntryResolver::onReplyFinished(QNetworkReply* reply, int depth, bool cut)
{
    // The buffer is emptied before any return, so the next page starts clean.
    const QByteArray body = std::exchange(m_page, QByteArray());
    if (!m_running)
        return;
    const QUrl pageUrl = reply->url();
    const QString error = pageError(reply, cut);
    if (!error.isEmpty()) {
        emit step(QStringLiteral("lỗi tải %1: %2").arg(pageUrl.toString(), error));
        fetchNext();
        return;
    }
    // Host and path, not a substring: a play page naming the login page in
    // its query is no expired session.
    if (portal::isLoginGamePage(pageUrl)) {
        finish();
        ErrorCatalog::reportAndDescribe(
            QStringLiteral("Z1003"),
            QStringLiteral("resolver: Zing da chuyen ve login-game (phien het han)"));
        emit needsRelogin();
        return;
    }
    emit step(QStringLiteral("tải xong %1 (%2 bytes, tầng %3)")
                  .arg(pageUrl.toString())
                  .arg(body.size())
                  .arg(depth));

    const QUrl loader = findLoaderUrl(body, pageUrl);
    if (!loader.isEmpty()) {
        finish();
        emit step(QStringLiteral("tìm thấy loader: %1").arg(loader.toString()));
        emit resolved(loader);
        return;
    }
    // New frames go to the back of the queue, so pages are visited level by level up to
    // m_maxDepth.
    if (depth < m_maxDepth) {
        for (const QUrl& frame : findIframes(body, pageUrl)) {
            if (m_fetched.contains(frame.toString(QUrl::FullyEncoded)))
                continue;
            m_queue.append({frame, depth + 1});
            emit step(QStringLiteral("thấy iframe: %1").arg(frame.toString()));
        }
    }
    fetchNext();
}

QString GameEntryResolver::unescapeHtml(const QString& text)
{
    QString out = text;
    out.replace(QLatin1String("&amp;"), QLatin1String("&"), Qt::CaseInsensitive);
    out.replace(QLatin1String("&#38;"), QLatin1String("&"));
    out.replace(QLatin1String("&quot;"), QLatin1String("\""), Qt::CaseInsensitive);
    return out;
}

// Takes every quoted string containing the loader name, case-insensitively. The first with a query
// string wins; otherwise the first web URL is returned, or an empty one. Example: '/g/Loading.swf'
// then '/g/Loading.swf?v=3' gives the second.
QUrl GameEntryResolver::findLoaderUrl(const QByteArray& html, const QUrl& pageUrl)
{
    const QString text = unescapeHtml(QString::fromUtf8(html));
    static const QRegularExpression re(QStringLiteral("[\"']([^\"']*%1[^\"']*)[\"']")
                                           .arg(QRegularExpression::escape(QLatin1String(LoaderName))),
                                       QRegularExpression::CaseInsensitiveOption);
    QUrl fallback;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const QString candidate = it.next().captured(1).trimmed();
        if (candidate.isEmpty())
            continue;
        const QUrl url = resolveAgainst(pageUrl, candidate);
        if (!isWebUrl(url))
            continue;
        if (url.hasQuery())
            return url;
        if (fallback.isEmpty())
            fallback = url;
    }
    return fallback;
}

// The backreference ends src at the same kind of quote, and DotMatchesEverything lets a tag span
// lines. Results keep document order, duplicates included.
QList<QUrl> GameEntryResolver::findIframes(const QByteArray& html, const QUrl& pageUrl)
{
    const QString text = unescapeHtml(QString::fromUtf8(html));
    static const QRegularExpression re(QStringLiteral("<\\s*i?frame\\b[^>]*?\\bsrc\\s*=\\s*([\"'])(.*?)\\1"),
                                       QRegularExpression::CaseInsensitiveOption |
                                           QRegularExpression::DotMatchesEverythingOption);
    QList<QUrl> out;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const QString src = it.next().captured(2).trimmed();
        if (src.isEmpty() || src.startsWith(QLatin1String("javascript:"), Qt::CaseInsensitive) ||
            src.startsWith(QLatin1String("about:"), Qt::CaseInsensitive))
            continue;
        const QUrl url = resolveAgainst(pageUrl, src);
        if (isWebUrl(url))
            out.append(url);
    }
    return out;
}

} // namespace kelm

#include "moc_gameentryresolver.cpp"
