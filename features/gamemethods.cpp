/*
 * Registers every method the game movie can call on the game channel's router, in four groups that
 * share one Services bundle taken from the window's dependencies. Each handler checks its
 * arguments, then answers through its responder. It answers either at once or later, when a UI
 * step is queued to the next event-loop turn or a backend call returns. The movie also owns menu
 * items whose ids carry the swf: prefix. menu.add and menu.update create and change them, and a
 * screen change away from the game removes them.
 */
#include "features/gamemethods.h"

#include "bridge/gamechannel.h"
#include "core/eventbus.h"
#include "core/i18n.h"
#include "core/jsonnumber.h"
#include "core/keyvaluestore.h"
#include "features/accountstore.h"
#include "features/cloneworker.h"
#include "features/menucontroller.h"
#include "features/webmethods.h"
#include "features/webwindowmanager.h"
#include "game/mainwindow.h"
#include "game/screenshot.h"
#include "net/apiclient.h"

#include <QAction>
#include <QDebug>
#include <QJsonArray>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

namespace kelm {
namespace {

using bridge::ErrorCode;
using ResponderPtr = std::shared_ptr<bridge::Responder>;

// The flag value given to the log, language, context-menu, store, clone, menu and some data
// methods. Methods that show or open UI or call the backend register with 0.
constexpr quint32 kSync = bridge::kFlagSync;
const char* const kMenuEventProperty = "zvMenuEvent";
// Marks an action whose triggered signal is already connected, so repeated menu.add calls for one
// id never connect twice and send the event twice.
const char* const kMenuWiredProperty = "zvMenuWired";
// Every key the movie stores lives in this one section of the key-value store.
const QString kStoreSection = QStringLiteral("swf");
const QString kBossConfigsPath = QStringLiteral("/api/v5/boss-config/all");

// Missing or not a string reads as "".
QString text(const QJsonObject& args, const char* name)
{
    return args.value(QLatin1String(name)).toString();
}

// Missing or not a boolean reads as the fallback.
bool flag(const QJsonObject& args, const char* name, bool fallback)
{
    const QJsonValue v = args.value(QLatin1String(name));
    return v.isBool() ? v.toBool() : fallback;
}

QString screenshotPrefix(const QString& raw)
{
    // By code point, so a letter outside the basic plane stays whole.
    QString out;
    int kept = 0;
    for (uint c : raw.toUcs4()) {
        // Stops after 24 kept characters. Dropped ones do not count, so "My Shot!" gives "MyShot".
        if (kept == 24)
            break;
        if (QChar::isLetterOrNumber(c) || c == '-' || c == '_') {
            out += QString::fromUcs4(&c, 1);
            ++kept;
        }
    }
    // An empty or fully dropped prefix becomes KelmTool.
    return out.isEmpty() ? QStringLiteral("KelmTool") : out;
}

int cloneResultValue(const QJsonValue& v)
{
    // Numbers saturate into int, true and false give 1 and 0, and a string is trimmed and parsed,
    // so " 2 " gives 2. Anything else, including a missing value or "abc", gives 4, the largest
    // step the worker adds to its fail score.
    if (v.isDouble())
        return saturatingInt(v.toDouble());
    if (v.isBool())
        return v.toBool() ? 1 : 0;
    bool ok = false;
    const int n = v.isString() ? v.toString().trimmed().toInt(&ok) : 0;
    return ok ? n : 4;
}

QJsonArray dataArray(const QJsonObject& reply)
{
    // A missing or non-array data member gives an empty array.
    return reply.value(QLatin1String("data")).toArray();
}

int findItem(const QList<MenuDynamicItem>& items, const QString& id)
{
    // The first match wins, and -1 means no item has the id.
    for (int i = 0; i < items.size(); ++i) {
        if (items.at(i).id == id)
            return i;
    }
    return -1;
}

// Out of its menu and gone on the next turn; the caller has taken it out of the list.
void dropItem(const MenuDynamicItem& item)
{
    if (!item.action)
        return;
    if (item.menu)
        item.menu->removeAction(item.action);
    item.action->deleteLater();
}

void showNotice(QWidget* parent, const QString& message)
{
    // Modal: exec runs its own event loop until OK. The style sheet widens the label so short
    // messages do not give a narrow box.
    QMessageBox box(parent);
    box.setWindowTitle(i18n::tr(QStringLiteral("dlg.notice.title")));
    box.setStyleSheet(QStringLiteral("QLabel{min-width: 350px;}"));
    box.setText(message);
    box.setStandardButtons(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
}

// What the handlers capture. QObjects are held in QPointer so handlers and queued lambdas can test
// them before use, and the rest are plain pointers.
struct Services
{
    GameChannel* channel = nullptr;
    EventBus* bus = nullptr;
    QPointer<MainWindow> mainWindow;
    QPointer<NavigationController> navigation;
    QPointer<MenuController> menus;
    WebWindowManager* windows = nullptr;
    KeyValueStore* store = nullptr;
    CloneWorker* cloneWorker = nullptr;
    AccountStore* accounts = nullptr;
    ApiClient* api = nullptr;
};

void registerBaseMethods(BridgeRouter& router, const Services& s)
{
    GameChannel* channel = s.channel;
    addGameMethod(router, QStringLiteral("log.write"), kSync,
                  [channel](const QJsonObject& args, const ResponderPtr& r) {
                      // A missing owner, text or level arrives as an empty string.
                      channel->jsBridge()->log(text(args, "owner"), text(args, "text"), text(args, "level"));
                      r->ok(QJsonObject());
                  });
    addGameMethod(router, QStringLiteral("sys.language"), kSync,
                  [](const QJsonObject&, const ResponderPtr& r) {
                      // Each language is listed with its code and native name beside the current
                      // code.
                      i18n::ensureBuilt();
                      QJsonArray available;
                      for (const i18n::Language& l : i18n::languages())
                          available.append(QJsonObject{{QStringLiteral("code"), l.code},
                                                       {QStringLiteral("name"), l.nativeName}});
                      r->ok(QJsonObject{{QStringLiteral("lang"), i18n::currentLanguage()},
                                        {QStringLiteral("available"), available}});
                  });
    const QPointer<MainWindow> window = s.mainWindow;
    addGameMethod(router, QStringLiteral("ui.message"), 0,
                  [window](const QJsonObject& args, const ResponderPtr& r) {
                      const QString message = text(args, "text");
                      // An empty or missing text fails. The answer is ok once the box is queued,
                      // or at once when the window is gone and nothing shows.
                      if (message.isEmpty())
                          return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("text required"));
                      // The box runs its own loop: never inside the movie's call.
                      if (window)
                          QTimer::singleShot(0, window.data(),
                                             [window, message] { showNotice(window.data(), message); });
                      r->ok(QJsonObject());
                  });
    WebWindowManager* windows = s.windows;
    addGameMethod(router, QStringLiteral("ui.bossConfig"), 0,
                  [windows](const QJsonObject&, const ResponderPtr& r) {
                      // Opens directly, and answers ok even without a window manager.
                      if (windows)
                          windows->openBossConfig();
                      r->ok(QJsonObject());
                  });
    addGameMethod(router, QStringLiteral("ui.contextMenu"), kSync,
                  [channel](const QJsonObject& args, const ResponderPtr& r) {
                      // A missing or non-array items member clears the stored list, and each call
                      // replaces it whole.
                      channel->contextMenuItems = args.value(QLatin1String("items")).toArray();
                      r->ok(QJsonObject());
                  });
    addGameMethod(router, QStringLiteral("ui.screenshot"), 0,
                  [window](const QJsonObject& args, const ResponderPtr& r) {
                      // The prefix is cleaned first, and clipboard copying is on unless the movie
                      // passes false.
                      const QString prefix = screenshotPrefix(text(args, "prefix"));
                      const bool clipboard = flag(args, "clipboard", true);
                      if (!window)
                          return r->fail(ErrorCode::E_INTERNAL, QStringLiteral("no window"));
                      // Dropped with the window; the call then ends in the router's time-out.
                      QTimer::singleShot(0, window.data(), [window, prefix, clipboard, r] {
                          if (!window)
                              return r->fail(ErrorCode::E_INTERNAL, QStringLiteral("window gone"));
                          // The answer waits for this queued capture. On success the game gets
                          // focus back and the reply carries the saved path and whether the
                          // clipboard copy happened.
                          screenshot::CaptureOptions options;
                          options.mode = 0;
                          options.path = screenshot::targetPath(prefix);
                          options.raiseFirst = true;
                          options.toClipboard = clipboard;
                          screenshot::CaptureResult result;
                          QString error;
                          if (!screenshot::capture(window.data(), options, &result, &error))
                              return r->fail(ErrorCode::E_INTERNAL,
                                             error.isEmpty() ? QStringLiteral("capture failed") : error);
                          window->focusGame();
                          r->ok(QJsonObject{{QStringLiteral("path"), result.path},
                                            {QStringLiteral("clipboard"), result.copiedToClipboard}});
                      });
                  });
    addGameMethod(router, QStringLiteral("ui.openWindow"), 0,
                  [windows](const QJsonObject& args, const ResponderPtr& r) {
                      // Only the key bossConfig, in any letter case, opens a window, and any other
                      // key is denied.
                      if (text(args, "key").compare(QLatin1String("bossConfig"), Qt::CaseInsensitive) != 0)
                          return r->fail(ErrorCode::E_DENIED, QStringLiteral("unknown window key"));
                      if (windows)
                          windows->openBossConfig();
                      r->ok(QJsonObject());
                  });
    const QPointer<NavigationController> nav = s.navigation;
    addGameMethod(router, QStringLiteral("ui.cloudManager"), 0,
                  [nav](const QJsonObject&, const ResponderPtr& r) {
                      // Queued, so the manager opens after this call has answered.
                      if (nav)
                          QTimer::singleShot(0, nav.data(), [nav] { nav->openCloudManager(); });
                      r->ok(QJsonObject());
                  });
}

void registerStoreAndCloneMethods(BridgeRouter& router, const Services& s)
{
    KeyValueStore* store = s.store;
    addGameMethod(router, QStringLiteral("store.get"), kSync,
                  [store](const QJsonObject& args, const ResponderPtr& r) {
                      // Example: " cfg/boss 1 " becomes "cfg.boss1". A key that cleans down to
                      // nothing is rejected.
                      const QString key = gameStoreKey(text(args, "key"));
                      if (key.isEmpty())
                          return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("key required"));
                      // Nothing stored: undefined, so the answer carries no result.
                      r->ok(store ? store->value(kStoreSection, key) : QJsonValue(QJsonValue::Null));
                  });
    addGameMethod(router, QStringLiteral("store.set"), kSync,
                  [store](const QJsonObject& args, const ResponderPtr& r) {
                      const QString key = gameStoreKey(text(args, "key"));
                      if (key.isEmpty())
                          return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("key required"));
                      // saved is false without a store or when setValue refuses. The value member
                      // is passed on as given, of any JSON type.
                      const bool saved =
                          store && store->setValue(kStoreSection, key, args.value(QLatin1String("value")));
                      r->ok(QJsonObject{{QStringLiteral("saved"), saved}});
                  });
    // The movie reports its quality; nothing here uses it.
    addGameMethod(router, QStringLiteral("game.quality"), kSync,
                  [](const QJsonObject&, const ResponderPtr& r) { r->ok(QJsonObject()); });
    CloneWorker* worker = s.cloneWorker;
    addGameMethod(router, QStringLiteral("clone.mode"), kSync,
                  [worker](const QJsonObject&, const ResponderPtr& r) {
                      // True only while a worker exists and is running.
                      r->ok(QJsonObject{{QStringLiteral("value"), worker && worker->isRunning()}});
                  });
    addGameMethod(router, QStringLiteral("clone.result"), kSync,
                  [worker](const QJsonObject& args, const ResponderPtr& r) {
                      // Always answered ok, even without a worker. The converted value goes to
                      // reportGameResult, which may end the process on a later turn.
                      if (worker)
                          worker->reportGameResult(cloneResultValue(args.value(QLatin1String("value"))));
                      r->ok(QJsonObject());
                  });
}

void registerMenuMethods(BridgeRouter& router, const Services& s)
{
    GameChannel* channel = s.channel;
    const QPointer<MenuController> menus = s.menus;
    addGameMethod(
        router, QStringLiteral("menu.add"), kSync,
        [channel, menus](const QJsonObject& args, const ResponderPtr& r) {
            // gameMenuId adds the swf: prefix, so these items can be found and removed by prefix.
            const QString id = gameMenuId(args);
            const QString caption = text(args, "caption");
            const QString event = text(args, "event");
            if (id.isEmpty() || caption.isEmpty() || event.isEmpty())
                return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("id, caption, event required"));
            // Without a menu controller the call still succeeds, reporting added false.
            if (!menus)
                return r->ok(QJsonObject{{QStringLiteral("added"), false}});
            const bool checkable = flag(args, "toggleMode", false);
            QList<MenuDynamicItem>& items = menus->dynamicItems();
            const int at = findItem(items, id);
            QAction* action = nullptr;
            if (at >= 0) {
                // Place and visibility stay as they are.
                action = items.at(at).action;
                if (action) {
                    action->setText(caption);
                    if (action->isCheckable() != checkable)
                        action->setCheckable(checkable);
                }
            } else {
                // Parented to the menu controller and appended before placeDynamicItems runs, so
                // placement sees the new item.
                action = new QAction(caption, menus.data());
                action->setCheckable(checkable);
                MenuDynamicItem item;
                item.id = id;
                item.action = action;
                items.append(item);
                menus->placeDynamicItems();
                menus->refreshVisibility();
            }
            // Reached only when an existing entry holds no action.
            if (!action)
                return r->fail(ErrorCode::E_INTERNAL, QStringLiteral("cannot create menu item"));
            // Set on every call, so menu.add on a known id can change its event.
            action->setProperty(kMenuEventProperty, event);
            if (!action->property(kMenuWiredProperty).toBool()) {
                // Connected once per action. The channel is the receiver context, so the
                // connection also ends when either the action or the channel is destroyed.
                action->setProperty(kMenuWiredProperty, true);
                // A click goes to the movie only; the menu controller's dispatch is not involved.
                QObject::connect(action, &QAction::triggered, channel, [channel, action](bool checked) {
                    // Unchecked actions send checked false, and an empty event name sends nothing.
                    const QString name = action->property(kMenuEventProperty).toString();
                    if (!name.isEmpty())
                        channel->sendEvent(name, QJsonObject{{QStringLiteral("checked"), checked}});
                });
            }
            r->ok(QJsonObject{{QStringLiteral("added"), true}});
        });
    addGameMethod(
        router, QStringLiteral("menu.update"), kSync,
        [menus](const QJsonObject& args, const ResponderPtr& r) {
            const QString id = gameMenuId(args);
            // Ids are cleaned as in menu.add. Unknown ids, or entries without an action, answer
            // found false rather than failing.
            if (id.isEmpty())
                return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("id required"));
            const QJsonObject notFound{{QStringLiteral("found"), false}};
            if (!menus)
                return r->ok(notFound);
            QList<MenuDynamicItem>& items = menus->dynamicItems();
            const int at = findItem(items, id);
            if (at < 0 || !items.at(at).action)
                return r->ok(notFound);
            // remove wins over every other member, and the item leaves the list before dropItem,
            // as dropItem expects.
            if (flag(args, "remove", false)) {
                dropItem(items.takeAt(at));
                menus->refreshVisibility();
                return r->ok(QJsonObject{{QStringLiteral("found"), true}, {QStringLiteral("removed"), true}});
            }
            MenuDynamicItem& item = items[at];
            QAction* action = item.action;
            const QString caption = text(args, "caption");
            // An empty caption leaves the text alone. Visible, enable and checked change only when
            // their member is present.
            if (!caption.isEmpty())
                action->setText(caption);
            if (args.contains(QLatin1String("visible"))) {
                // Kept for the next placement; shown now only where it has a menu.
                item.visible = flag(args, "visible", true);
                action->setVisible(item.visible && item.menu);
            }
            if (args.contains(QLatin1String("enable")))
                action->setEnabled(flag(args, "enable", true));
            if (args.contains(QLatin1String("checked")) && action->isCheckable()) {
                // Set by the movie itself: no event back to it.
                const bool wasBlocked = action->blockSignals(true);
                action->setChecked(flag(args, "checked", false));
                // The earlier blocking state is restored rather than cleared.
                action->blockSignals(wasBlocked);
            }
            r->ok(QJsonObject{{QStringLiteral("found"), true}});
        });
}

void registerDataMethods(BridgeRouter& router, const Services& s)
{
    EventBus* bus = s.bus;
    AccountStore* accounts = s.accounts;
    ApiClient* api = s.api;
    addGameMethod(
        router, QStringLiteral("game.moduleLoaded"), 0,
        [bus, accounts, api](const QJsonObject& args, const ResponderPtr& r) {
            const QString name = text(args, "name");
            if (name.isEmpty())
                return r->fail(ErrorCode::E_BAD_ARGS, QStringLiteral("name required"));
            // Every named module is announced on the bus. Only names beginning with AutoWorldBoss,
            // in any case, get the boss configuration back.
            if (bus)
                bus->publish(QStringLiteral("game:moduleLoaded"),
                             QJsonObject{{QStringLiteral("name"), name}});
            if (!name.startsWith(QLatin1String("AutoWorldBoss"), Qt::CaseInsensitive))
                return r->ok(QJsonObject());
            // With no current account the movie gets a default BossConfig.
            const QString account = accounts ? accounts->currentAccount() : QString();
            const QJsonObject config =
                bossConfigToJson(account.isEmpty() ? BossConfig() : accounts->load(account).bossConfig);
            const QString buffsKey = QStringLiteral("bossConfigBuffs");
            // Without an API client the answer goes out at once with an empty bossConfigBuffs
            // list.
            if (!api) {
                QJsonObject answer = config;
                answer.insert(buffsKey, QJsonArray());
                return r->ok(answer);
            }
            // The backend's list is extra: its failure still answers.
            api->call(kBossConfigsPath, QJsonObject(), true,
                      [r, config, buffsKey](bool ok, const QJsonObject& data, const QString& error) {
                          if (!ok)
                              qWarning().noquote()
                                  << "[swf] khong tai duoc danh sach cau hinh boss:" << error;
                          QJsonObject answer = config;
                          answer.insert(buffsKey, ok ? dataArray(data) : QJsonArray());
                          r->ok(answer);
                      });
        });
    addGameMethod(router, QStringLiteral("game.bossConfigSave"), kSync,
                  [bus, accounts](const QJsonObject& args, const ResponderPtr& r) {
                      const QString account = accounts ? accounts->currentAccount() : QString();
                      // Nothing is saved without a current account. The bus hears of it only when
                      // the save succeeds, with the movie's arguments as given.
                      const bool saved =
                          !account.isEmpty() && accounts->setBossConfig(account, BossConfig::fromJson(args));
                      if (saved && bus)
                          bus->publish(QStringLiteral("game:bossConfigSaved"), args);
                      r->ok(QJsonObject{{QStringLiteral("saved"), saved}});
                  });
    addGameMethod(router, QStringLiteral("game.bossBuffs"), 0,
                  [api](const QJsonObject&, const ResponderPtr& r) {
                      // Unlike game.moduleLoaded, a failed backend call fails this method with
                      // E_NETWORK and the client's error text.
                      if (!api)
                          return r->fail(ErrorCode::E_INTERNAL, QStringLiteral("api unavailable"));
                      api->call(kBossConfigsPath, QJsonObject(), true,
                                [r](bool ok, const QJsonObject& data, const QString& error) {
                                    if (!ok)
                                        return r->fail(ErrorCode::E_NETWORK, error);
                                    r->ok(QJsonObject{{QStringLiteral("configs"), dataArray(data)}});
                                });
                  });
    addGameMethod(router, QStringLiteral("game.saleItems"), kSync,
                  [bus](const QJsonObject& args, const ResponderPtr& r) {
                      // The arguments pass to the bus unchanged, and the movie always gets an
                      // empty ok.
                      if (bus)
                          bus->publish(QStringLiteral("game:saleItems"), args);
                      r->ok(QJsonObject());
                  });
}

} // namespace

void addGameMethod(BridgeRouter& router, const QString& name, quint32 flags, bridge::Handler handler)
{
    // The same record as the pages' methods: version 1, the default time-out.
    addWebMethod(router, name, flags, std::move(handler), 1, bridge::kDefaultTimeoutMs);
}

QString gameStoreKey(const QString& raw)
{
    // Built once, it matches each character outside letters A-Z, digits, dot, underscore and
    // hyphen.
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9._-]"));
    QString key = raw.trimmed();
    // Slashes become dots before the removal, which would otherwise drop them. A key is at most 64
    // characters after cleaning.
    key.replace(QLatin1Char('/'), QLatin1Char('.'));
    key.remove(unsafe);
    return key.left(64);
}

QString gameMenuId(const QJsonObject& args)
{
    const QJsonValue v = args.value(QLatin1String("id"));
    QString id;
    // Strings are trimmed and numbers are saturated into a 64-bit integer. Anything else goes
    // through QVariant, where a missing id reads as 0.
    if (v.isString())
        id = v.toString().trimmed();
    else if (v.isDouble())
        id = QString::number(saturatingInt64(v.toDouble()));
    else
        id = QString::number(v.toVariant().toLongLong());
    // Empty, "-1" and "0" mean no id. Example: 7 becomes "swf:7", the prefix removeGameMenuItems
    // looks for.
    if (id.isEmpty() || id == QLatin1String("-1") || id == QLatin1String("0"))
        return QString();
    return QStringLiteral("swf:") + id;
}

void removeGameMenuItems(MenuController* menus, NavigationController::Screen screen)
{
    // Leaving for any screen but Game or GameAx drops every movie item.
    if (screen == NavigationController::Game || screen == NavigationController::GameAx || !menus)
        return;
    QList<MenuDynamicItem>& items = menus->dynamicItems();
    bool removed = false;
    // Walks backwards so takeAt never shifts an index still to be visited.
    for (int i = items.size() - 1; i >= 0; --i) {
        if (!items.at(i).id.startsWith(QLatin1String("swf:")))
            continue;
        dropItem(items.takeAt(i));
        removed = true;
    }
    // Visibility is refreshed only when something was removed.
    if (removed)
        menus->refreshVisibility();
}

void registerGameMethods(GameChannel& channel, const WebMethodDeps& deps)
{
    Services s;
    s.channel = &channel;
    s.bus = channel.bus();
    s.mainWindow = deps.mainWindow;
    s.navigation = deps.navigation;
    s.menus = deps.menus;
    s.windows = deps.windows;
    s.store = deps.store;
    s.cloneWorker = deps.cloneWorker;
    s.accounts = deps.accounts;
    s.api = deps.api;

    // All four groups register on the channel's own router before the screen hook is connected.
    BridgeRouter& router = *channel.router();
    registerBaseMethods(router, s);
    registerStoreAndCloneMethods(router, s);
    registerMenuMethods(router, s);
    registerDataMethods(router, s);

    // Connected only when both exist. menus is the context, so the hook ends with the menu
    // controller.
    if (deps.menus && deps.navigation) {
        MenuController* menus = deps.menus;
        QObject::connect(
            deps.navigation, &NavigationController::screenChanged, menus,
            [menus](NavigationController::Screen screen) { removeGameMenuItems(menus, screen); });
    }
}

} // namespace kelm
