#pragma once

#include "core/tarnax.h"
#include "game/wininetcookies.h"

#include <QAtomicInt>
#include <QList>
#include <QNetworkCookie>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>

namespace kelm {

class ActiveXGate;
class GameEntryResolver;
class SwfInjector;
class TarnaxWidget;

// One game entry in the ActiveX mode, from the play page to the running
// movie and back. As tarnax's request filter it answers, on Flash's own
// network threads, the loader request with the proxy loader once per entry,
// every cross-domain policy request with the built-in policy, and refuses the
// old command endpoint that has no answer in this mode.
class TarnaxGameSession : public QObject, public FlashRequestFilter
{
    Q_OBJECT
public:
    using CookieProvider = std::function<QList<QNetworkCookie>()>;
    using SizeProvider = std::function<int()>;

    // A destruction waiting on an open context menu looks again this often.
    static constexpr int kMenuRetryMs = 60;

    // None is owned; any may be null.
    TarnaxGameSession(TarnaxWidget* widget, GameEntryResolver* resolver, SwfInjector* swfInjector,
                      ActiveXGate* channel, QObject* parent = nullptr);
    ~TarnaxGameSession() override;

    void setCookieProvider(CookieProvider provider) { m_cookieProvider = std::move(provider); }
    void setSizeProvider(SizeProvider provider) { m_sizeProvider = std::move(provider); }

    bool isActive() const { return m_active; }
    quint32 generation() const { return m_generation; }

    void start(const QUrl& playUrl);
    // Nothing happens when already stopped.
    void stop();
    void loadMovie(const QUrl& loaderUrl);
    void onFlashCall(const QString& request);

    // Any thread.
    void filterRequest(FlashRequest& request) override;
    void onServed(const QString& url) override;

    static QString browserUserAgent();

signals:
    void entered(QUrl loaderUrl);
    void failed(QString reason);
    void needsRelogin();
    void progress(QString step);

private:
    int importCookies();
    void scheduleDestroy(const QPointer<TarnaxWidget>& widget, quint32 generation, int delayMs);
    void destroyControlLater(const QPointer<TarnaxWidget>& widget, quint32 generation);
    void blockLegacyCommand(const QUrl& url, FlashRequest& request) const;
    void answer(const QJsonValue& value);

    QPointer<TarnaxWidget> m_widget;
    GameEntryResolver* m_resolver;
    SwfInjector* const m_swfInjector;
    ActiveXGate* m_channel;
    // Read on Flash's threads: fixed at construction.
    const QString m_legacyCommandHost;
    bool m_started = false;
    bool m_active = false;
    quint32 m_generation = 0;
    QAtomicInt m_proxyServed;
    CookieProvider m_cookieProvider;
    WinInetCookieEntries m_cookies;
    SizeProvider m_sizeProvider;
};

} // namespace kelm
