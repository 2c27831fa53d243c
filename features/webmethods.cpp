/*
 * Registers the named methods that web pages call through the BridgeRouter, grouped into system,
 * store, UI, account, clone, game, backend and support methods. Each handler reads its string
 * arguments trimmed, checks the dependencies it captured from WebMethodDeps, and answers once
 * through the shared Responder. A missing dependency yields either E_INTERNAL or a harmless
 * default answer. Slow work answers later from a network reply, a timer, a coordinator callback or
 * a queued dialog that keeps its own copy of the responder. registerWebMethods runs the group
 * registrations in a fixed order, and the file-name, folder and line-end helpers are shared by the
 * file methods.
 */
#include "features/webmethods.h"

#include "bridge/gamechannel.h"
#include "core/deployment.h"
#include "core/deviceinfo.h"
#include "core/errorcatalog.h"
#include "core/i18n.h"
#include "core/jsonnumber.h"
#include "core/keyvaluestore.h"
#include "core/kxnative.h"
#include "core/module.h"
#include "core/moduleregistry.h"
#include "core/nativeloader.h"
#include "core/prefs.h"
#include "core/webaddress.h"
#include "features/accountcoordinator.h"
#include "features/accountstore.h"
#include "features/autoclonecoordinator.h"
#include "features/languagecoordinator.h"
#include "features/machinenotifier.h"
#include "features/navigationcontroller.h"
#include "features/webwindowmanager.h"
#include "game/gamehost.h"
#include "game/guardedwebview.h"
#include "game/portal.h"
#include "game/screenshot.h"
#include "game/updatecoordinator.h"
#include "net/apiclient.h"
#include "net/platformnetworkmanager.h"
#include "net/resourcemanager.h"
#include "net/updatechecker.h"

#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

namespace kelm {
namespace {

using bridge::ErrorCode;
using ResponderPtr = std::shared_ptr<bridge::Responder>;

// Methods registered with 0 in place of this flag are the ones without the sync flag.
constexpr quint32 kSync = bridge::kFlagSync;

// A missing or non-string argument gives an empty string, which the handlers treat as absent.
QString text(const QJsonObject& args, const char* name)
{
    return args.value(QLatin1String(name)).toString().trimmed();
}

// Saved text files have Windows line ends wherever the program runs: each
// line feed is written as CR LF, the rest as UTF-8 without a byte-order mark.
bool writeCrLfText(const QString& path, const QString& content)
{
    // Truncate empties an existing file, so a write that fails part way leaves a shortened file
    // behind.
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray bytes = content.toUtf8().replace('\n', "\r\n");
    // Success requires every byte to be written and the flush to succeed.
    return f.write(bytes) == bytes.size() && f.flush();
}

const QRegularExpression& webLogCodePattern()
{
    // Matches a message that opens with [# , one upper-case letter, four digits and ], capturing
    // the code and the rest. For example, "[#E1234] disk full" gives "E1234" and "disk full".
    static const QRegularExpression re(QStringLiteral("^\\[#([A-Z][0-9]{4})\\]\\s*(.*)$"));
    return re;
}

void registerSystemMethods(BridgeRouter& router, const WebMethodDeps& deps, LanguageCoordinator* language)
{
    addWebMethod(router, QStringLiteral("sys.info"), kSync, [](const QJsonObject&, const ResponderPtr& r) {
        // When the local build number is negative, the reply reports 153 as buildNumber instead.
        const qint64 build = UpdateChecker::localBuildNumber();
        r->ok(QJsonObject{
            {QStringLiteral("app"), UpdateChecker::localFullVersion()},
            {QStringLiteral("version"), QStringLiteral("153")},
            {QStringLiteral("buildNumber"), build < 0 ? 153.0 : double(build)},
            {QStringLiteral("clientVersion"), QStringLiteral("v5.0.0")},
            {QStringLiteral("env"), QStringLiteral("prod")},
            {QStringLiteral("baseUrl"),
             deployment().string(QLatin1String(DeploymentSettings::BackendBaseUrl))},
            {QStringLiteral("bridge"), 1},
        });
    });
    addWebMethod(
        router, QStringLiteral("sys.language"), kSync, [language](const QJsonObject&, const ResponderPtr& r) {
            // The language list is built before it is read, because this method may run before
            // anything else has used i18n.
            i18n::ensureBuilt();
            // With a coordinator the stored preference is reported, and otherwise the language
            // i18n is using now.
            const QString lang = language ? prefs::uiLanguage(language->store()) : i18n::currentLanguage();
            QJsonArray available;
            for (const i18n::Language& l : i18n::languages())
                available.append(
                    QJsonObject{{QStringLiteral("code"), l.code}, {QStringLiteral("name"), l.nativeName}});
            r->ok(QJsonObject{{QStringLiteral("lang"), lang}, {QStringLiteral("available"), available}});
        });
    addWebMethod(router, QStringLiteral("ui.setLanguage"), kSync,
                 [language](const QJsonObject& args, const ResponderPtr& r) {
                     const QString lang = text(args, "lang");
                     if (lang.isEmpty())
                         return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("lang required"));
                     // An unknown language and a missing coordinator both answer E_BAD_ARGS; after
                     // a successful apply, the reply echoes the preference as now stored.
                     if (!language || !language->apply(lang))
                         return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("unsupported language"));
                     r->ok(QJsonObject{{QStringLiteral("lang"), prefs::uiLanguage(language->store())}});
                 });
    // The router's own address is captured, so the handler can list every method registered on it,
    // including the ones registered after this one.
    BridgeRouter* self = &router;
    addWebMethod(router, QStringLiteral("sys.capabilities"), kSync,
                 [self](const QJsonObject&, const ResponderPtr& r) {
                     // Only the methods array of describe() is returned, as a bare array.
                     r->ok(self->describe().value(QLatin1String("methods")).toArray());
                 });
    const DeviceInfo* device = deps.device;
    NavigationController* nav = deps.navigation;
    addWebMethod(router, QStringLiteral("session.info"), kSync,
                 [device, nav](const QJsonObject&, const ResponderPtr& r) {
                     // Both the device and the navigation controller are needed; either one
                     // missing fails the whole call.
                     if (!device || !nav)
                         return r->fail(ErrorCode::E_INTERNAL, QStringLiteral("session unavailable"));
                     // screen carries the current page name, which is empty after showScreen or
                     // setScreen.
                     r->ok(QJsonObject{{QStringLiteral("deviceId"), device->machineId},
                                       {QStringLiteral("deviceName"), device->userName},
                                       {QStringLiteral("mac"), device->mac},
                                       {QStringLiteral("screen"), nav->currentPage()},
                                       {QStringLiteral("gameMode"), nav->gameMode()}});
                 });
}

void registerStoreMethods(BridgeRouter& router, KeyValueStore* store)
{
    // Captured by value into both write handlers, so it outlives this function.
    const QString kBadStore = QStringLiteral("invalid ns/key or write failed");
    addWebMethod(router, QStringLiteral("store.get"), kSync,
                 [store](const QJsonObject& args, const ResponderPtr& r) {
                     // A missing key and a missing store both answer null, because JSON has no
                     // undefined to send.
                     QJsonValue v = store ? store->value(text(args, "ns"), text(args, "key")) : QJsonValue();
                     if (v.isUndefined())
                         v = QJsonValue::Null;
                     r->ok(QJsonObject{{QStringLiteral("value"), v}});
                 });
    addWebMethod(router, QStringLiteral("store.set"), kSync,
                 [store, kBadStore](const QJsonObject& args, const ResponderPtr& r) {
                     const QString ns = text(args, "ns");
                     // The net namespace, in any letter case, is refused before the store is
                     // touched.
                     if (isReservedStoreNamespace(ns))
                         return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("ns reserved"));
                     // Any refusal by setValue, such as a bad name or a failed write, gets the
                     // same generic message.
                     if (!store ||
                         !store->setValue(ns, text(args, "key"), args.value(QLatin1String("value"))))
                         return r->fail(ErrorCode::E_BAD_ARGS, kBadStore);
                     r->ok(QJsonObject{{QStringLiteral("saved"), true}});
                 });
    addWebMethod(router, QStringLiteral("store.remove"), kSync,
                 [store, kBadStore](const QJsonObject& args, const ResponderPtr& r) {
                     const QString ns = text(args, "ns");
                     const QString key = text(args, "key");
                     if (isReservedStoreNamespace(ns))
                         return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("ns reserved"));
                     // Names are checked with isValidName before the removal is attempted, and a
                     // failed removal is reported the same way.
                     if (!store || !KeyValueStore::isValidName(ns) || !KeyValueStore::isValidName(key))
                         return r->fail(ErrorCode::E_BAD_ARGS, kBadStore);
                     if (!store->remove(ns, key))
                         return r->fail(ErrorCode::E_BAD_ARGS, kBadStore);
                     r->ok(QJsonObject{{QStringLiteral("removed"), true}});
                 });
    addWebMethod(router, QStringLiteral("store.list"), kSync,
                 [store](const QJsonObject& args, const ResponderPtr& r) {
                     const QString ns = text(args, "ns");
                     // An invalid namespace or no store is not an error: the answer is an empty
                     // object.
                     if (!store || !KeyValueStore::isValidName(ns))
                         return r->ok(QJsonObject());
                     r->ok(store->section(ns));
                 });
}

void registerUiMethods(BridgeRouter& router, const WebMethodDeps& deps)
{
    NavigationController* nav = deps.navigation;
    addWebMethod(
        router, QStringLiteral("ui.navigate"), 0, [nav](const QJsonObject& args, const ResponderPtr& r) {
            const QString page = text(args, "page");
            if (page.isEmpty())
                return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("page required"));
            if (nav)
                nav->navigate(page, text(args, "params"), args.value(QLatin1String("force")).toBool(false));
            r->ok(QJsonObject{{QStringLiteral("requested"), true}});
        });
    MachineNotifier* notifier = deps.notifier;
    addWebMethod(router, QStringLiteral("ui.toast"), 0,
                 [notifier](const QJsonObject& args, const ResponderPtr& r) {
                     // shown is true even when there is no notifier; id is passed through to
                     // showOnce together with title, message and level.
                     if (notifier)
                         notifier->showOnce(text(args, "id"), text(args, "title"), text(args, "message"),
                                            text(args, "level"));
                     r->ok(QJsonObject{{QStringLiteral("shown"), true}});
                 });
    addWebMethod(router, QStringLiteral("ui.clipboard.write"), kSync,
                 [](const QJsonObject& args, const ResponderPtr& r) {
                     const QString t = args.value(QLatin1String("text")).toString();
                     // The clipboard is only used in a GUI application; otherwise the call fails
                     // with the same error as empty text.
                     QClipboard* clipboard = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                                                 ? QGuiApplication::clipboard()
                                                 : nullptr;
                     if (t.isEmpty() || !clipboard)
                         return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("text required"));
                     clipboard->setText(t, QClipboard::Clipboard);
                     r->ok(QJsonObject{{QStringLiteral("copied"), true}});
                 });
    addWebMethod(router, QStringLiteral("ui.openUrl"), kSync,
                 [](const QJsonObject& args, const ResponderPtr& r) {
                     // An address that webAddressToOpen rejects arrives empty; when it is
                     // accepted, opened reports what QDesktopServices returned.
                     const QUrl url = webAddressToOpen(text(args, "url"));
                     if (url.isEmpty())
                         return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("http/https url required"));
                     r->ok(QJsonObject{{QStringLiteral("opened"), QDesktopServices::openUrl(url)}});
                 });
    addWebMethod(router, QStringLiteral("ui.saveTextFile"), 0,
                 [](const QJsonObject& args, const ResponderPtr& r) {
                     // Both path separators are stripped and the unsafe characters replaced, so
                     // "../my list.txt" becomes "my_list.txt" and the file always lands directly
                     // in the folder.
                     const QString name = safeFileName(text(args, "name"));
                     const QString folder = desktopOrHomeFolder();
                     if (name.isEmpty() || folder.isEmpty())
                         return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("name required"));
                     // A desktop folder that does not exist yet (common on Linux) is made.
                     QDir().mkpath(folder);
                     const QString path = QDir(folder).filePath(name);
                     // The result of mkpath is not checked; a missing folder shows up as the write
                     // failure below.
                     if (!writeCrLfText(path, args.value(QLatin1String("text")).toString()))
                         return r->fail(ErrorCode::E_INTERNAL, QStringLiteral("cannot write file"));
                     r->ok(QJsonObject{{QStringLiteral("path"), path}});
                 });
    GameHost* host = deps.gameHost;
    addWebMethod(router, QStringLiteral("ui.screenshot"), 0,
                 [host](const QJsonObject&, const ResponderPtr& r) {
                     // Without a host or a view there is nothing to capture.
                     GuardedWebView* view = host ? host->view() : nullptr;
                     if (!view)
                         return r->fail(ErrorCode::E_INTERNAL, QStringLiteral("view unavailable"));
                     // As the menu command takes it, without its message box.
                     screenshot::CaptureOptions options;
                     // The window is raised before the capture, and the image is also put on the
                     // clipboard; the reply reports whether that copy worked.
                     options.raiseFirst = true;
                     options.toClipboard = true;
                     screenshot::CaptureResult result;
                     QString error;
                     if (!screenshot::capture(view, options, &result, &error))
                         return r->fail(ErrorCode::E_INTERNAL,
                                        error.isEmpty() ? QStringLiteral("cannot save png") : error);
                     r->ok(QJsonObject{{QStringLiteral("path"), result.path},
                                       {QStringLiteral("clipboard"), result.copiedToClipboard}});
                 });
    WebWindowManager* windows = deps.windows;
    addWebMethod(router, QStringLiteral("ui.bossConfig"), 0,
                 [windows](const QJsonObject&, const ResponderPtr& r) {
                     // Both window methods report opened as soon as the request is passed on,
                     // whatever the manager then does.
                     if (!windows)
                         return r->fail(ErrorCode::E_INTERNAL, QStringLiteral("web windows unavailable"));
                     windows->openBossConfig();
                     r->ok(QJsonObject{{QStringLiteral("opened"), true}});
                 });
    addWebMethod(router, QStringLiteral("ui.autoClone"), 0,
                 [windows](const QJsonObject&, const ResponderPtr& r) {
                     if (!windows)
                         return r->fail(ErrorCode::E_INTERNAL, QStringLiteral("web windows unavailable"));
                     windows->openAutoClone();
                     r->ok(QJsonObject{{QStringLiteral("opened"), true}});
                 });
    addWebMethod(router, QStringLiteral("ui.setGameMode"), kSync,
                 [nav](const QJsonObject& args, const ResponderPtr& r) {
                     if (nav)
                         nav->setGameMode(args.value(QLatin1String("on")).toBool(false));
                     // The reply reads the state after the change, and it reports false when there
                     // is no controller.
                     r->ok(QJsonObject{{QStringLiteral("gameMode"), nav && nav->gameMode()}});
                 });
}

void registerSupportMethods(BridgeRouter& router, const WebMethodDeps& deps)
{
    ResourceManager* resources = deps.resources;
    addWebMethod(
        router, QStringLiteral("res.info"), kSync,
        [resources](const QJsonObject& args, const ResponderPtr& r) {
            if (!resources)
                return r->fail(ErrorCode::E_INTERNAL, QStringLiteral("resources unavailable"));
            const QString name = text(args, "name");
            // allReady is always reported; path is looked up only when a name was given and is
            // empty otherwise.
            r->ok(QJsonObject{{QStringLiteral("allReady"), resources->allReady()},
                              {QStringLiteral("path"),
                               name.isEmpty() ? QString() : ResourceManager::existingResourcePath(name)}});
        });
    ModuleRegistry* modules = deps.modules;
    addWebMethod(router, QStringLiteral("module.list"), kSync,
                 [modules](const QJsonObject&, const ResponderPtr& r) {
                     if (!modules)
                         return r->fail(ErrorCode::E_INTERNAL, QStringLiteral("modules unavailable"));
                     QJsonArray list;
                     // Each module is reported with its name under the id key, plus its display
                     // name, version and active flag.
                     for (const ModuleInfo& m : modules->list())
                         list.append(QJsonObject{{QStringLiteral("id"), m.name},
                                                 {QStringLiteral("displayName"), m.displayName},
                                                 {QStringLiteral("version"), m.version},
                                                 {QStringLiteral("active"), m.active}});
                     r->ok(list);
                 });
    addWebMethod(router, QStringLiteral("log.write"), kSync,
                 [](const QJsonObject& args, const ResponderPtr& r) {
                     const QString level = text(args, "level");
                     const QString message = args.value(QLatin1String("message")).toString();
                     const QRegularExpressionMatch m = webLogCodePattern().match(message);
                     // A code must match the pattern and be in the catalog to be reported under
                     // it; otherwise the whole message is logged, as a warning when level is error
                     // and as info for any other level.
                     if (m.hasMatch() && ErrorCatalog::find(m.captured(1)))
                         ErrorCatalog::report(m.captured(1), QStringLiteral("[web] ") + m.captured(2));
                     else if (level == QLatin1String("error"))
                         qWarning() << "[web]" << message;
                     else
                         qInfo() << "[web]" << message;
                     r->ok(QJsonObject{{QStringLiteral("logged"), true}});
                 });
}

QString serverText(const QJsonValue& v)
{
    // Numbers are printed with up to 17 significant digits, so 101 gives "101" and large integral
    // ids stay exact. Strings are trimmed, and any other type gives an empty string.
    return (v.isDouble() ? QString::number(v.toDouble(), 'g', 17) : v.toString()).trimmed();
}

void registerAccountMethods(BridgeRouter& router, AccountCoordinator* accounts)
{
    addWebMethod(router, QStringLiteral("account.current"), kSync,
                 [accounts](const QJsonObject&, const ResponderPtr& r) {
                     // An empty username is reported when there is no coordinator.
                     r->ok(QJsonObject{
                         {QStringLiteral("username"), accounts ? accounts->currentAccount() : QString()}});
                 });
    addWebMethod(router, QStringLiteral("account.login"), 0,
                 [accounts](const QJsonObject&, const ResponderPtr& r) {
                     // login starts with no name, while relogin passes the current account's name.
                     if (accounts)
                         accounts->openLogin(QString());
                     r->ok(QJsonObject{{QStringLiteral("started"), true}});
                 });
    addWebMethod(router, QStringLiteral("account.relogin"), 0,
                 [accounts](const QJsonObject&, const ResponderPtr& r) {
                     if (accounts)
                         accounts->openLogin(accounts->currentAccount());
                     r->ok(QJsonObject{{QStringLiteral("started"), true}});
                 });
    // One path with the coordinator's own resume.
    addWebMethod(router, QStringLiteral("account.enter"), 0,
                 [accounts](const QJsonObject& args, const ResponderPtr& r) {
                     const QString name = text(args, "username");
                     if (name.isEmpty())
                         return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("username required"));
                     // resumed is false when there is no coordinator or the resume does not
                     // happen; both still answer ok.
                     const bool resumed = accounts && accounts->resumeAccount(name);
                     r->ok(QJsonObject{{QStringLiteral("resumed"), resumed}});
                 });
    addWebMethod(router, QStringLiteral("account.remove"), 0,
                 [accounts](const QJsonObject& args, const ResponderPtr& r) {
                     const QString name = text(args, "username");
                     if (name.isEmpty())
                         return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("username required"));
                     if (!accounts)
                         return r->fail(ErrorCode::E_INTERNAL, QStringLiteral("accounts unavailable"));
                     // The responder is kept by the callback, so the answer comes when the removal
                     // finishes; a failure is reported as E_NETWORK with the coordinator's
                     // message.
                     accounts->removeAccount(name, [r](bool ok, const QString& message) {
                         if (ok)
                             r->ok(QJsonObject{{QStringLiteral("removed"), true}});
                         else
                             r->fail(ErrorCode::E_NETWORK, message);
                     });
                 });
    addWebMethod(router, QStringLiteral("account.serverList"), 0,
                 [accounts](const QJsonObject&, const ResponderPtr& r) {
                     if (accounts)
                         accounts->showServerList();
                     r->ok(QJsonObject{{QStringLiteral("requested"), true}});
                 });
}

QString percent(const QString& value)
{
    // Every character outside the unreserved set is encoded, so "a b&c" becomes "a%20b%26c".
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

void registerGameChannelMethods(BridgeRouter& router, const WebMethodDeps& deps)
{
    GameHost* host = deps.gameHost;
    const int timeoutMs = deps.playGameInfoTimeoutMs;
    addWebMethod(
        router, QStringLiteral("game.playGameInfo"), 0,
        [host, timeoutMs](const QJsonObject& args, const ResponderPtr& r) {
            // The request must go through the game view's network manager, so without it there is
            // no call at all.
            if (!host || !host->networkManager())
                return r->fail(ErrorCode::E_INTERNAL, QStringLiteral("no game network"));
            const QString svid = text(args, "svid");
            if (svid.isEmpty())
                return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("svid required"));
            // An empty checkAgree defaults to True, and an empty track to undefined.
            QString checkAgree = text(args, "checkAgree");
            if (checkAgree.isEmpty())
                checkAgree = QStringLiteral("True");
            QString track = text(args, "track");
            if (track.isEmpty())
                track = QStringLiteral("undefined");
            // Each query value is percent-encoded, while the host from portal::identityHost is
            // inserted as it is.
            const QString address =
                QStringLiteral("https://%1/play-game?_svid=%2&checkAgree=%3&track=%4")
                    .arg(portal::identityHost(), percent(svid), percent(checkAgree), percent(track));
            // The game view's own manager: its cookie jar holds the portal session.
            QNetworkReply* reply =
                host->networkManager()->get(QNetworkRequest(QUrl::fromEncoded(address.toUtf8())));
            // The timer is a child of the reply, so it is deleted with it. When it fires it aborts
            // the reply, which still emits finished, so the caller gets exactly one answer.
            auto* abort = new QTimer(reply);
            abort->setSingleShot(true);
            QObject::connect(abort, &QTimer::timeout, reply, &QNetworkReply::abort);
            abort->start(timeoutMs);
            // The reply is the context object, so the connection ends with the reply. deleteLater
            // only takes effect later on the event loop, so reading the reply after it is still
            // valid.
            QObject::connect(reply, &QNetworkReply::finished, reply, [reply, r]() {
                reply->deleteLater();
                // A failed or aborted request still answers ok, with ok false and a status of 0
                // when no HTTP status arrived; the body is read only while the reply is open.
                r->ok(QJsonObject{{QStringLiteral("ok"), reply->error() == QNetworkReply::NoError},
                                  {QStringLiteral("status"),
                                   reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()},
                                  {QStringLiteral("body"),
                                   QString::fromUtf8(reply->isOpen() ? reply->readAll() : QByteArray())}});
            });
        });
    ModuleContext* context = deps.moduleContext;
    addWebMethod(
        router, QStringLiteral("game.send"), 0, [context](const QJsonObject& args, const ResponderPtr& r) {
            const QString event = text(args, "event");
            if (event.isEmpty())
                return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("event required"));
            // The channel is read from the module context when the method is called, not when it
            // is registered.
            GameChannel* channel = context ? context->gameChannel : nullptr;
            // data is forwarded as given; sent is false when there is no channel or sendEvent
            // refuses.
            const bool sent = channel && channel->sendEvent(event, args.value(QLatin1String("data")));
            r->ok(QJsonObject{{QStringLiteral("sent"), sent}});
        });
    GameChannel* channel = deps.gameChannel;
    addWebMethod(router, QStringLiteral("game.bossConfigReload"), 0,
                 [channel](const QJsonObject& args, const ResponderPtr& r) {
                     if (!channel)
                         return r->fail(ErrorCode::E_INTERNAL, QStringLiteral("game channel unavailable"));
                     const QJsonValue configs = args.value(QLatin1String("configs"));
                     // Only an array is accepted; it is sent as compact JSON text.
                     if (!configs.isArray())
                         return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("configs array required"));
                     // The game takes them as text, as in the legacy "callApi" reply.
                     const QString textForm =
                         QString::fromUtf8(QJsonDocument(configs.toArray()).toJson(QJsonDocument::Compact));
                     // delivered reflects only the load event; reloadbossbuff is sent in every
                     // case, and its result is ignored.
                     const bool delivered = channel->sendEvent(QStringLiteral("loadbossbuff"), textForm);
                     channel->sendEvent(QStringLiteral("reloadbossbuff"), QJsonObject());
                     r->ok(QJsonObject{{QStringLiteral("delivered"), delivered}});
                 });
}

void registerGameAndBackendMethods(BridgeRouter& router, const WebMethodDeps& deps,
                                   UpdateCoordinator* updates, AccountCoordinator* accounts)
{
    // Registered with version 2. The reply is entered true even when nothing was done, such as
    // without a coordinator or navigation controller.
    addWebMethod(
        router, QStringLiteral("game.enter"), 0,
        [accounts](const QJsonObject& args, const ResponderPtr& r) {
            // TolerantMode accepts loosely written input, but only http and https schemes pass the
            // check.
            const QUrl url(text(args, "url"), QUrl::TolerantMode);
            if (!url.isValid() ||
                (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
                return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("http/https url required"));
            const QString address = url.toString();
            NavigationController* nav = accounts ? accounts->navigation() : nullptr;
            if (nav && !address.isEmpty()) {
                // The pending login is cleared and the server label stored before the screen
                // changes.
                accounts->clearLoginPending();
                accounts->setServerLabel(text(args, "serverLabel"));
                // Later crash reports carry the time the game was entered.
                if (ensureNativeLoaded())
                    crashreport::noteGameEntered();
                const AccountCoordinator::ActiveXNavigation& activeX = accounts->activeXNavigation();
                // An ActiveX handler gets the address first. Only when there is none, or it
                // returns false, is the address shown as the Game screen, and game mode is then
                // switched on so later page requests are deferred.
                if (!activeX || !activeX(address)) {
                    nav->showScreen(address, NavigationController::Game);
                    nav->setGameMode(true);
                }
            }
            r->ok(QJsonObject{{QStringLiteral("entered"), true}});
        },
        2);
    registerGameChannelMethods(router, deps);
    ApiClient* api = deps.api;
    addWebMethod(router, QStringLiteral("net.call"), 0,
                 [api](const QJsonObject& args, const ResponderPtr& r) {
                     const QString path = text(args, "path");
                     if (path.isEmpty())
                         return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("path required"));
                     if (!api)
                         return r->fail(ErrorCode::E_INTERNAL, QStringLiteral("api unavailable"));
                     // standardFields defaults to true, and a body that is not an object is sent
                     // as an empty one. The callback keeps the responder and answers with the data
                     // or E_NETWORK.
                     api->call(path, args.value(QLatin1String("body")).toObject(),
                               args.value(QLatin1String("standardFields")).toBool(true),
                               [r](bool ok, const QJsonObject& data, const QString& error) {
                                   if (ok)
                                       r->ok(data);
                                   else
                                       r->fail(ErrorCode::E_NETWORK, error);
                               });
                 });
    BridgeRouter* self = &router;
    addWebMethod(
        router, QStringLiteral("update.check"), 0,
        [self](const QJsonObject&, const ResponderPtr& r) {
            // Each call makes its own checker, owned by the router and deleted after it reports.
            // The method is registered with version 1 and a 30000 ms timeout.
            auto* checker = new UpdateChecker(self);
            QObject::connect(checker, &UpdateChecker::finished, checker,
                             [checker, r](const UpdateCheckResult& res) {
                                 r->ok(QJsonObject{{QStringLiteral("status"), res.status},
                                                   {QStringLiteral("localVersion"), res.localVersion},
                                                   {QStringLiteral("remoteVersion"), res.remoteVersion},
                                                   {QStringLiteral("errorCode"), res.errorCode}});
                                 checker->deleteLater();
                             });
            checker->check(false);
        },
        1, 30000);
    addWebMethod(router, QStringLiteral("update.install"), 0,
                 [updates](const QJsonObject&, const ResponderPtr& r) {
                     if (!updates)
                         return r->fail(ErrorCode::E_INTERNAL, QStringLiteral("updates unavailable"));
                     // started only means the check was asked for; the coordinator carries out the
                     // install.
                     updates->checkNow();
                     r->ok(QJsonObject{{QStringLiteral("started"), true}});
                 });
}

void registerCloneMethods(BridgeRouter& router, const WebMethodDeps& deps)
{
    AccountStore* accountStore = deps.accounts;
    KeyValueStore* store = deps.store;
    AutoCloneCoordinator* clones = deps.clones;
    addWebMethod(
        router, QStringLiteral("clone.accounts"), kSync,
        [accountStore, store](const QJsonObject&, const ResponderPtr& r) {
            // The clone section holds a servers map from username to server and the stored
            // parallel count.
            const QJsonObject clone = store ? store->section(QStringLiteral("clone")) : QJsonObject();
            const QJsonObject servers = clone.value(QLatin1String("servers")).toObject();
            QJsonArray list;
            if (accountStore) {
                for (const QString& name : accountStore->list()) {
                    const AccountRecord rec = accountStore->load(name);
                    // lastLogin is the record's lastModified as a number; server is empty for an
                    // account with no saved mapping.
                    list.append(QJsonObject{{QStringLiteral("username"), name},
                                            {QStringLiteral("lastLogin"), double(rec.lastModified)},
                                            {QStringLiteral("ready"), rec.isReady()},
                                            {QStringLiteral("server"), servers.value(name).toString()}});
                }
            }
            r->ok(QJsonObject{{QStringLiteral("accounts"), list},
                              {QStringLiteral("maxParallel"),
                               saturatingInt(clone.value(QLatin1String("parallel")).toDouble())},
                              {QStringLiteral("maxParallelLimit"), AutoCloneCoordinator::maxParallelLimit}});
        });
    addWebMethod(
        router, QStringLiteral("clone.start"), 0,
        [clones, store](const QJsonObject& args, const ResponderPtr& r) {
            if (!clones)
                return r->fail(ErrorCode::E_INTERNAL, QStringLiteral("auto clone unavailable"));
            const QJsonArray accounts = args.value(QLatin1String("accounts")).toArray();
            if (accounts.isEmpty())
                return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("accounts required"));
            // A missing maxParallel reads as 0, which makes the stored value apply below.
            int parallel = saturatingInt(args.value(QLatin1String("maxParallel")).toDouble());
            if (store) {
                const QJsonObject clone = store->section(QStringLiteral("clone"));
                QJsonObject servers = clone.value(QLatin1String("servers")).toObject();
                for (const QJsonValue& v : accounts) {
                    const QJsonObject o = v.toObject();
                    // Server map keys are trimmed and lower-cased. Accounts lacking either a name
                    // or a server are skipped, and existing mappings for other accounts are kept.
                    const QString user = o.value(QLatin1String("username")).toString().trimmed().toLower();
                    const QString server = serverText(o.value(QLatin1String("server")));
                    if (!user.isEmpty() && !server.isEmpty())
                        servers.insert(user, server);
                }
                // The whole merged map is written back on every start.
                store->setValue(QStringLiteral("clone"), QStringLiteral("servers"), servers);
                // Below 1 the stored count is used; otherwise the given count is used and saved
                // for next time. For example, maxParallel 3 stores 3, and a later call with 0 uses
                // that 3.
                if (parallel < 1)
                    parallel = saturatingInt(clone.value(QLatin1String("parallel")).toDouble());
                else
                    store->setValue(QStringLiteral("clone"), QStringLiteral("parallel"), parallel);
            }
            QString error;
            // timeoutMs comes from the arguments, 0 when absent; a refusal answers E_DENIED with
            // the coordinator's text.
            if (!clones->start(accounts, saturatingInt(args.value(QLatin1String("timeoutMs")).toDouble()),
                               parallel, &error))
                return r->fail(ErrorCode::E_DENIED, error);
            r->ok(
                QJsonObject{{QStringLiteral("started"), true}, {QStringLiteral("status"), clones->status()}});
        });
    addWebMethod(router, QStringLiteral("clone.stop"), 0,
                 [clones](const QJsonObject&, const ResponderPtr& r) {
                     if (clones)
                         clones->stop();
                     // stopped is reported whether or not a coordinator was present.
                     r->ok(QJsonObject{{QStringLiteral("stopped"), true}});
                 });
    addWebMethod(router, QStringLiteral("clone.status"), kSync,
                 [clones](const QJsonObject&, const ResponderPtr& r) {
                     // An empty object answers when there is no coordinator.
                     r->ok(clones ? clones->status() : QJsonObject());
                 });
    // The dialogs open on the next turn, so a page's call never runs a nested
    // event loop on its own stack; the kept responder answers.
    addWebMethod(
        router, QStringLiteral("clone.exportFile"), 0,
        [](const QJsonObject& args, const ResponderPtr& r) {
            const QString content = args.value(QLatin1String("text")).toString();
            // Empty text is refused before any dialog is opened.
            if (content.isEmpty())
                return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("text required"));
            // The suggested name is reduced by safeFileName, and clone-accounts.txt is used when
            // nothing is left.
            QString name = safeFileName(text(args, "suggestedName"));
            if (name.isEmpty())
                name = QStringLiteral("clone-accounts.txt");
            QString filter = text(args, "filter");
            if (filter.isEmpty())
                filter = QStringLiteral("Text files (*.txt)");
            const QString title = text(args, "title");
            // Everything the dialog needs is copied into the queued lambda, because this handler
            // returns first. Both file methods are registered with version 1 and a timeout of 0.
            QTimer::singleShot(0, qApp, [r, content, name, filter, title]() {
                const QString path =
                    QFileDialog::getSaveFileName(QApplication::activeWindow(), title,
                                                 desktopOrHomeFolder() + QLatin1Char('/') + name, filter);
                // Cancelling is an ok answer with cancelled true, not an error.
                if (path.isEmpty())
                    return r->ok(QJsonObject{{QStringLiteral("cancelled"), true}});
                if (!writeCrLfText(path, content))
                    return r->fail(ErrorCode::E_INTERNAL, QStringLiteral("cannot write file"));
                r->ok(QJsonObject{{QStringLiteral("saved"), true}, {QStringLiteral("path"), path}});
            });
        },
        1, 0);
    addWebMethod(
        router, QStringLiteral("clone.importFile"), 0,
        [](const QJsonObject& args, const ResponderPtr& r) {
            QString filter = text(args, "filter");
            if (filter.isEmpty())
                filter = QStringLiteral("Text files (*.txt)");
            const QString title = text(args, "title");
            QTimer::singleShot(0, qApp, [r, filter, title]() {
                const QString path = QFileDialog::getOpenFileName(QApplication::activeWindow(), title,
                                                                  desktopOrHomeFolder(), filter);
                if (path.isEmpty())
                    return r->ok(QJsonObject{{QStringLiteral("cancelled"), true}});
                // Files over 4194304 bytes (4 MiB) are refused before being opened.
                if (QFileInfo(path).size() > 4194304)
                    return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("file too large"));
                QFile f(path);
                // Text mode turns CR LF line ends into plain line feeds as the file is read.
                if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
                    return r->fail(ErrorCode::E_INTERNAL, QStringLiteral("cannot read file"));
                // Bounded even if the file grew since it was measured.
                const QByteArray bytes = f.read(4194304 + 1);
                if (bytes.size() > 4194304)
                    return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("file too large"));
                // The bytes are decoded as UTF-8 and sent with the chosen path.
                r->ok(QJsonObject{{QStringLiteral("text"), QString::fromUtf8(bytes)},
                                  {QStringLiteral("path"), path}});
            });
        },
        1, 0);
}

} // namespace

void addWebMethod(BridgeRouter& router, const QString& name, quint32 flags, bridge::Handler handler, int v,
                  int timeoutMs)
{
    // An empty name or an empty handler is dropped silently, without an error.
    if (name.isEmpty() || !handler)
        return;
    bridge::MethodSpec spec;
    spec.name = name;
    spec.flags = flags;
    spec.v = v;
    spec.timeoutMs = timeoutMs;
    spec.handler = std::move(handler);
    router.registerMethod(spec);
}

bool isReservedStoreNamespace(const QString& ns)
{
    // Only the net namespace is reserved, compared without regard to letter case.
    return ns.compare(QLatin1String("net"), Qt::CaseInsensitive) == 0;
}

QString safeFileName(const QString& text)
{
    // Both separators count, whatever the platform.
    QString name =
        text.mid(qMax(text.lastIndexOf(QLatin1Char('/')), text.lastIndexOf(QLatin1Char('\\'))) + 1);
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]"));
    return name.replace(unsafe, QStringLiteral("_"));
}

QString desktopOrHomeFolder()
{
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // The home folder is used only when the platform reports no writable desktop.
    return desktop.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::HomeLocation) : desktop;
}

void registerWebMethods(BridgeRouter& router, const WebMethodDeps& deps, UpdateCoordinator* updates,
                        AccountCoordinator* accounts, LanguageCoordinator* language)
{
    // Each group is registered once, in this order; any of the coordinator pointers may be null,
    // and each handler checks for that itself.
    registerSystemMethods(router, deps, language);
    registerStoreMethods(router, deps.store);
    registerUiMethods(router, deps);
    registerAccountMethods(router, accounts);
    registerCloneMethods(router, deps);
    registerGameAndBackendMethods(router, deps, updates, accounts);
    registerSupportMethods(router, deps);
}

} // namespace kelm
