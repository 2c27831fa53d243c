/*
 * Drives one ActiveX game entry. start clears per-entry state, bumps the generation, imports
 * cookies into WinInet, installs itself as tarnax's request filter and asks the resolver for the
 * loader URL; the resolver's resolved signal leads to loadMovie, which calls the control's
 * LoadMovie with a scale query. Flash's ExternalInterface calls are translated to the ActiveXGate
 * channel and answered as XML. filterRequest, run on Flash's threads, blocks the legacy command
 * endpoint, fills crossdomain.xml bodies and hands out the proxy loader until onServed sees a
 * loader go out. stop undoes all this and schedules the control's destruction by generation.
 */
#include "game/tarnaxgamesession.h"

#include "core/deployment.h"
#include "core/errorcatalog.h"
#include "core/externalinterface.h"
#include "core/i18n.h"
#include "core/prefs.h"
#include "game/activexgate.h"
#include "game/flashlso.h"
#include "game/flashmenunesting.h"
#include "game/gameentryresolver.h"
#include "game/swfinjector.h"
#include "game/tarnaxwidget.h"

#include <QDebug>
#include <QJsonObject>
#include <QTimer>
#include <QXmlStreamWriter>

namespace kelm {

namespace {

QString legacyCommandHostSetting()
{
    // Read once and lowercased so it can be compared with a lowercased host; an empty setting
    // turns the blocking off.
    return deployment().string(QLatin1String(DeploymentSettings::LegacyCommandHost)).trimmed().toLower();
}

bool callMethod(IDispatch* dispatch, const wchar_t* name, DISPPARAMS* params)
{
    // Resolves the name to a DISPID at run time and calls it as a method; false when the name
    // cannot be resolved or the call fails.
    const DISPID id = TarnaxWidget::dispIdOf(dispatch, name);
    return id != -1 && SUCCEEDED(TarnaxWidget::invoke(dispatch, id, DISPATCH_METHOD, params, nullptr));
}

} // namespace

TarnaxGameSession::TarnaxGameSession(TarnaxWidget* widget, GameEntryResolver* resolver,
                                     SwfInjector* swfInjector, ActiveXGate* channel, QObject* parent)
    : QObject(parent), m_widget(widget), m_resolver(resolver), m_swfInjector(swfInjector), m_channel(channel),
      m_legacyCommandHost(legacyCommandHostSetting())
{
    // The resolver's outcome drives the session: a resolved loader URL goes straight to loadMovie,
    // and its failure, relogin and step signals are passed on as this session's own.
    if (resolver) {
        connect(resolver, &GameEntryResolver::resolved, this, &TarnaxGameSession::loadMovie);
        connect(resolver, &GameEntryResolver::failed, this, &TarnaxGameSession::failed);
        connect(resolver, &GameEntryResolver::needsRelogin, this, &TarnaxGameSession::needsRelogin);
        connect(resolver, &GameEntryResolver::step, this, &TarnaxGameSession::progress);
    }
    if (widget)
        connect(widget, &TarnaxWidget::flashCall, this, &TarnaxGameSession::onFlashCall);
}

TarnaxGameSession::~TarnaxGameSession()
{
    // No Flash thread may reach a destroyed filter.
    if (TarnaxHooks::requestFilter() == this)
        TarnaxHooks::setRequestFilter(nullptr);
}

void TarnaxGameSession::start(const QUrl& playUrl)
{
    m_active = false;
    // Reset before the filter is installed, so the first loader request of this entry gets the
    // proxy again.
    m_proxyServed.storeRelease(0);
    // A destruction still waiting finds a newer generation: a quick re-entry
    // keeps the control.
    ++m_generation;
    m_started = true;
    // importCookies clears the WinInet entries of the previous entry before importing the new
    // ones.
    importCookies();
    TarnaxHooks::setRequestFilter(this);
    if (m_channel && m_widget)
        m_channel->setActiveXWidget(m_widget);
    if (m_resolver) {
        emit progress(i18n::tr(QStringLiteral("gameax.progress.finding")));
        m_resolver->start(playUrl);
    } else {
        // Without a resolver the loader URL cannot be found, so the entry fails at once with
        // G1003.
        emit failed(ErrorCatalog::userMessage(QStringLiteral("G1003")));
    }
}

void TarnaxGameSession::stop()
{
    if (!m_started)
        return;
    m_started = false;
    if (m_resolver)
        m_resolver->stop();
    // Returns once no filter call is in flight.
    if (TarnaxHooks::requestFilter() == this)
        TarnaxHooks::setRequestFilter(nullptr);
    if (m_channel)
        m_channel->setActiveXWidget(nullptr);
    m_proxyServed.storeRelease(0);
    m_active = false;
    // Session cookies put into WinInet by importCookies are removed so they do not outlive the
    // entry.
    clearWinInetSessionCookies(m_cookies);
    m_cookies.clear();
    if (!m_widget)
        return;
    // Bumping the generation makes any earlier pending destruction give way to this one, which is
    // posted with zero delay rather than run inside stop.
    scheduleDestroy(m_widget, ++m_generation, 0);
}

void TarnaxGameSession::loadMovie(const QUrl& loaderUrl)
{
    // The widget is held by QPointer, so a widget already destroyed shows up here as null and the
    // entry fails with G1001.
    if (!m_widget) {
        emit failed(ErrorCatalog::userMessage(QStringLiteral("G1001")));
        return;
    }
    flashlso::allowUnlimitedStorage(loaderUrl.host(QUrl::FullyDecoded));
    // Without a size provider 100 is used; if nearestGameSizePercent returns 125, the query gets
    // "scale=1.25", always with two decimals.
    const int percent = prefs::nearestGameSizePercent(m_sizeProvider ? m_sizeProvider() : 100);
    // The resolver can fall back to a loader reference without a query.
    const QString movie = loaderUrl.toString() + QLatin1Char(loaderUrl.hasQuery() ? '&' : '?') +
                          QStringLiteral("native=1&scale=") + QString::number(percent / 100.0, 'f', 2);
    if (IDispatch* dispatch = m_widget->dispatch()) {
        // COM takes the arguments last first: the URL, then the layer.
        const std::wstring wide = movie.toStdWString();
        VARIANT args[2];
        VariantInit(&args[0]);
        VariantInit(&args[1]);
        args[0].vt = VT_BSTR;
        // The BSTR is freed by VariantClear below; args[1] is a plain integer and needs no
        // clearing.
        args[0].bstrVal = SysAllocStringLen(wide.data(), UINT(wide.size()));
        args[1].vt = VT_I4;
        args[1].lVal = 0;
        DISPPARAMS params{args, nullptr, 2, 0};
        const bool loaded = callMethod(dispatch, L"LoadMovie", &params);
        VariantClear(&args[0]);
        // Only a successful call marks the session active and emits entered; a missing dispatch
        // and a failed call both end in G1002.
        if (loaded) {
            m_active = true;
            emit entered(loaderUrl);
            return;
        }
    }
    emit failed(ErrorCatalog::userMessage(QStringLiteral("G1002")));
}

void TarnaxGameSession::onFlashCall(const QString& request)
{
    ExternalInterfaceCall call;
    if (!parseInvokeXml(request, &call)) {
        qWarning("[tarnax] FlashCall khong phai <invoke> hop le");
        return;
    }
    // Without a channel no call can be served, so every name is dropped once the XML has parsed.
    if (!m_channel)
        return;
    const QString& name = call.name;
    const QStringList& args = call.args;
    // Names match case-insensitively; arg gives an empty string for a missing position, so
    // optional trailing arguments default to empty.
    const auto is = [&name](const char* known) {
        return name.compare(QLatin1String(known), Qt::CaseInsensitive) == 0;
    };
    const auto arg = [&args](int i) { return i < args.size() ? args.at(i) : QString(); };

    // answer writes through m_widget, so every branch that answers checks the widget first.
    if (is("_zv_describe")) {
        if (m_widget)
            answer(m_channel->describe());
    } else if (is("_zv_invoke")) {
        if (args.size() >= 3)
            m_channel->invoke(args.at(0), args.at(1), args.at(2));
    } else if (is("_zv_invoke_sync")) {
        if (m_widget && args.size() >= 2)
            answer(m_channel->invokeSync(args.at(0), args.at(1)));
    } else if (is("_tool_client_msg")) {
        if (!args.isEmpty())
            m_channel->onGameMsg(args.at(0));
    } else if (is("printLog")) {
        if (args.size() >= 2)
            m_channel->log(args.at(0), args.at(1), arg(2));
    } else if (is("requestMemoryDump")) {
        m_channel->requestMemoryDump(arg(0), arg(1));
    } else if (is("getBrowserInfo")) {
        if (m_widget)
            answer(QJsonObject{{QStringLiteral("ua"), browserUserAgent()},
                               {QStringLiteral("platform"), QStringLiteral("Win32")}});
    } else if (is("setDailyTask") || is("setDailyActivity") || is("alterBackgroundImg") ||
               is("isSafeFlash") || is("WindowReturn")) {
        // The game calls these in every mode; none needs an answer here.
    } else {
        // Names not handled above are logged with their arguments and get no answer.
        qWarning().noquote() << "[tarnax] FlashCall khong co trong bang dich:" << name << "args:" << args;
    }
}

void TarnaxGameSession::answer(const QJsonValue& value)
{
    // The value is written as ExternalInterface XML and set as the return value of the Flash call
    // in progress; the caller must have checked m_widget.
    QString xml;
    QXmlStreamWriter writer(&xml);
    writeXmlValue(writer, value);
    m_widget->setReturnValue(xml);
}

void TarnaxGameSession::filterRequest(FlashRequest& request)
{
    // Runs on Flash's network threads, so it reads only the construction-time host, the atomic
    // flag and the injector, whose loadProxy locks its own cache. The policy fills only a body
    // that is still empty on a request not blocked.
    const QUrl url(request.url, QUrl::TolerantMode);
    blockLegacyCommand(url, request);
    if (!request.blocked && request.body.isEmpty() && CrossDomainInterceptor::isCrossDomainXml(url))
        request.body = CrossDomainInterceptor::policyXml();
    // Until the proxy loader has reached Flash every loader request gets it;
    // afterwards the proxy's own fetch of the real loader goes out.
    if (m_swfInjector && SwfInjector::isLoadingSwf(url) && !m_proxyServed.loadAcquire()) {
        const QByteArray proxy = m_swfInjector->loadProxy();
        // An empty proxy leaves the body as it was, so the request goes out normally.
        if (!proxy.isEmpty())
            request.body = proxy;
    }
}

void TarnaxGameSession::onServed(const QString& url)
{
    // Any loader URL reported as served sets the flag; from then on filterRequest stops
    // substituting until start or stop resets it.
    if (SwfInjector::isLoadingSwf(QUrl(url, QUrl::TolerantMode)))
        m_proxyServed.fetchAndStoreOrdered(1);
}

QString TarnaxGameSession::browserUserAgent()
{
    return QStringLiteral("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                          "Chrome/83.0.4103.122 Safari/537.36");
}

int TarnaxGameSession::importCookies()
{
    // Without a provider the previous entries are left as they are and 0 is returned; otherwise
    // the count of imported entries.
    if (!m_cookieProvider)
        return 0;
    clearWinInetSessionCookies(m_cookies);
    m_cookies = importSessionCookiesToWinInet(m_cookieProvider());
    return m_cookies.size();
}

void TarnaxGameSession::scheduleDestroy(const QPointer<TarnaxWidget>& widget, quint32 generation, int delayMs)
{
    // The widget is the timer's context, so the call is dropped with it; the
    // session may go first as well.
    QPointer<TarnaxGameSession> self(this);
    // generation is captured by value, so it is compared with the session's generation at the time
    // the timer fires, not when it was set.
    QTimer::singleShot(delayMs, widget, [self, widget, generation] {
        if (self)
            self->destroyControlLater(widget, generation);
    });
}

void TarnaxGameSession::destroyControlLater(const QPointer<TarnaxWidget>& widget, quint32 generation)
{
    // A widget already gone, or any start or stop since scheduling, cancels this destruction.
    if (!widget || generation != m_generation)
        return;
    // While a context menu runs its nested loop the control is still in use, so the destruction is
    // retried every kMenuRetryMs with the same generation until the menu is closed.
    if (flashContextMenuNesting >= 1) {
        qInfo("[tarnax] menu ngu canh dang mo (vong lap long) -> hoan huy control them mot nhip");
        scheduleDestroy(widget, generation, kMenuRetryMs);
        return;
    }
    // Playback is stopped and the Movie property emptied while the control still exists, and only
    // then is the control released.
    if (IDispatch* dispatch = widget->dispatch()) {
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        callMethod(dispatch, L"Stop", &none);
        TarnaxWidget::setStringProperty(dispatch, L"Movie", QString());
    }
    widget->destroyControl();
    qInfo("[tarnax] da huy control -> Flash nha bo nho cua van vua roi");
}

// Blocks requests whose host equals the configured host or ends in a dot plus it (for "h.test",
// both "h.test" and "a.h.test" match, "xh.test" does not) and whose decoded path is exactly
// "/command" in any case; everything else passes.
void TarnaxGameSession::blockLegacyCommand(const QUrl& url, FlashRequest& request) const
{
    if (m_legacyCommandHost.isEmpty())
        return;
    const QString host = url.host(QUrl::FullyDecoded).trimmed().toLower();
    const bool commandHost =
        host == m_legacyCommandHost || host.endsWith(QLatin1Char('.') + m_legacyCommandHost);
    if (!commandHost ||
        url.path(QUrl::FullyDecoded).compare(QLatin1String("/command"), Qt::CaseInsensitive) != 0)
        return;
    request.blocked = true;
    qWarning(
        "[tarnax] CHAN cong lenh kieu cu %s — SWF dang lui ve duong `/command`, ma mode ActiveX khong tra "
        "loi duoc. Kiem tra `_zv_describe` co chay khong.",
        request.url.toLocal8Bit().constData());
}

} // namespace kelm

#include "moc_tarnaxgamesession.cpp"
