// The application's native commands: the menu's command table, the remote
// commands, the restore steps at start and the providers of the ActiveX game
// stack. Each command does nothing when a member it needs is not built in this
// process.
#include "app/application.h"

#include "bridge/gamechannel.h"
#include "core/errorcatalog.h"
#include "core/i18n.h"
#include "core/keyvaluestore.h"
#include "core/prefs.h"
#include "core/tarnax.h"
#include "core/webaddress.h"
#include "features/accountcoordinator.h"
#include "features/commandrouter.h"
#include "features/languagecoordinator.h"
#include "features/machinenotifier.h"
#include "features/maintenancecoordinator.h"
#include "features/menucontroller.h"
#include "features/navigationcontroller.h"
#include "features/webwindowmanager.h"
#include "game/gamehost.h"
#include "game/mainwindow.h"
#include "game/screenshot.h"
#include "game/tarnaxgamesession.h"
#include "game/tarnaxwidget.h"
#include "game/updatecoordinator.h"

#include <QDebug>
#include <QDesktopServices>
#include <QInputDialog>
#include <QMessageBox>
#include <QNetworkCookie>
#include <QTimer>
#include <QUrl>

namespace kelm {

namespace {

// Section of the store that holds the flashMode and sizePercent keys.
const QString kGameSection = QStringLiteral("game");

// ActiveX runs when tarnax loads and the control can run here; the reason
// when not.
bool activeXPossible(QString* reason)
{
    // reason is written without a check, so callers must pass a valid pointer.
    if (!tarnaxLoaded()) {
        *reason = prefs::activeXMissingText();
        return false;
    }
    return TarnaxLoader::isAvailable(reason);
}

QString flashModeItem(FlashMode mode)
{
    // Any mode other than ActiveX maps to the npapi item of the flashMode menu group.
    return mode == FlashMode::ActiveX ? QStringLiteral("flashMode.activex")
                                      : QStringLiteral("flashMode.npapi");
}

} // namespace

void Application::registerMenuCommands()
{
    MenuController* menus = m_menuController.get();
    // Without a controller no command is registered, and registerFlashModeCommands is not reached;
    // it relies on this check.
    if (!menus)
        return;
    menus->registerCommand(QStringLiteral("update"), [this] {
        if (m_update)
            m_update->checkNow();
    });
    menus->registerCommand(QStringLiteral("home"), [this] { showHome(); });
    menus->registerCommand(QStringLiteral("changeServer"), [this] {
        if (m_accounts)
            m_accounts->changeServer();
    });
    menus->registerCommand(QStringLiteral("cloudManager"), [this] {
        if (m_navigation)
            m_navigation->openCloudManager();
    });
    menus->registerCommand(QStringLiteral("bossConfig"), [this] {
        if (m_webWindows)
            m_webWindows->openBossConfig();
    });
    menus->registerCommand(QStringLiteral("autoClone"), [this] {
        if (m_webWindows)
            m_webWindows->openAutoClone();
    });
    menus->registerCommand(QStringLiteral("clearCache"), [this] {
        if (m_maintenance)
            m_maintenance->clearCache();
    });
    menus->registerCommand(QStringLiteral("turnTimeCustom"), [this] { askCustomTurnTime(); });
    menus->registerCommand(QStringLiteral("cheatSpeedCustom"), [this] { askCustomCheatSpeed(); });
    menus->registerCommand(QStringLiteral("screenshot"), [this] { takeScreenshot(); });
    registerFlashModeCommands();
    // One command per allowed size, named gameSize.<percent>; restoreGameSize selects the same
    // names.
    for (int p : prefs::gameSizePercents())
        menus->registerCommand(QStringLiteral("gameSize.%1").arg(p), [this, p] { chooseGameSize(p); });
    registerLanguageCommands();
}

void Application::registerFlashModeCommands()
{
    MenuController* menus = m_menuController.get();
    menus->registerCommand(QStringLiteral("flashModeNpapi"), [this] { setFlashMode(FlashMode::Npapi); });
    menus->registerCommand(QStringLiteral("flashModeActiveX"), [this] { setFlashMode(FlashMode::ActiveX); });
    QString reason;
    const bool available = activeXPossible(&reason);
    // The ActiveX item stays registered but disabled when it cannot run, and the reason is logged.
    menus->setCommandEnabled(QStringLiteral("flashModeActiveX"), available);
    if (!available)
        qInfo().noquote() << QStringLiteral("[flashmode] ActiveX không dùng được: %1").arg(reason);
}

void Application::registerLanguageCommands()
{
    for (const i18n::Language& l : i18n::languages()) {
        // The code is copied into the lambda, so each command keeps its own language; its name
        // lang.<code> is what restoreLanguage selects.
        const QString code = l.code;
        m_menuController->registerCommand(QStringLiteral("lang.") + code, [this, code] {
            if (m_language)
                m_language->apply(code);
        });
    }
}

void Application::registerRemoteCommands()
{
    // Without a router, no remote command has a handler.
    if (!m_commandRouter)
        return;
    m_commandRouter->registerHandler(
        QStringLiteral("navigate"),
        [this](const QString& id, const QJsonObject& payload) { remoteNavigate(id, payload); });
    m_commandRouter->registerHandler(
        QStringLiteral("open_url"),
        [this](const QString& id, const QJsonObject& payload) { remoteOpenUrl(id, payload); });
}

void Application::showHome()
{
    if (!m_navigation)
        return;
    // Game mode is turned off before home.html is forced.
    if (m_navigation->gameMode())
        m_navigation->setGameMode(false);
    m_navigation->navigate(QStringLiteral("home.html"), QString(), true);
}

void Application::askCustomTurnTime()
{
    bool ok = false;
    // Default 30, range 0 to 30, step 1. Example: 0 sends time 1, 30 sends 31.
    const int value = QInputDialog::getInt(m_mainWindow.get(), i18n::tr(QStringLiteral("dlg.turnTime.title")),
                                           i18n::tr(QStringLiteral("dlg.turnTime.label")), 30, 0, 30, 1, &ok);
    // The game counts one more than the dialog: its fixed maximum is 31.
    if (ok && m_gameChannel)
        m_gameChannel->sendEvent(
            QStringLiteral("widenTurnTimeExecute"),
            QJsonObject{{QStringLiteral("enable"), true}, {QStringLiteral("time"), value + 1}});
}

void Application::askCustomCheatSpeed()
{
    bool ok = false;
    // Default 1.0, range 0.4 to 50.0, two decimals; the value is sent as chosen.
    const double speed =
        QInputDialog::getDouble(m_mainWindow.get(), i18n::tr(QStringLiteral("dlg.speed.title")),
                                i18n::tr(QStringLiteral("dlg.speed.label")), 1.0, 0.4, 50.0, 2, &ok);
    if (ok && m_gameChannel)
        m_gameChannel->sendEvent(QStringLiteral("cheatSpeedApply"),
                                 QJsonObject{{QStringLiteral("speed"), speed}});
}

void Application::takeScreenshot()
{
    MainWindow* window = m_mainWindow.get();
    if (!window)
        return;
    screenshot::CaptureOptions options;
    options.mode = 0;
    // The file goes to the target path and a copy to the clipboard, with the window raised before
    // capture.
    options.path = screenshot::targetPath(QStringLiteral("KelmTool"));
    options.raiseFirst = true;
    options.toClipboard = true;
    screenshot::CaptureResult result;
    QString error;
    if (screenshot::capture(window, options, &result, &error)) {
        qInfo().noquote() << QStringLiteral("[shot] da luu: %1 (clipboard=%2)")
                                 .arg(result.path)
                                 .arg(result.copiedToClipboard ? 1 : 0);
        // After a successful capture, focus goes back to the game.
        window->focusGame();
        return;
    }
    // A failure is reported as A1003 with the capture error, and the resulting text is what the
    // box shows.
    const QString message = ErrorCatalog::reportAndDescribe(QStringLiteral("A1003"), error);
    QMessageBox::warning(window, i18n::tr(QStringLiteral("dlg.notice.title")), message, QMessageBox::Ok);
}

void Application::setFlashMode(FlashMode requested)
{
    QString reason;
    // Example: ActiveX is requested but tarnax is not loaded, so effective is Npapi. That is
    // stored, the warning box explains the refusal, and the menu moves to the npapi item. An Npapi
    // request always takes effect.
    const FlashMode effective =
        requested == FlashMode::ActiveX && !activeXPossible(&reason) ? FlashMode::Npapi : requested;
    // The mode in force is stored, so a refused ActiveX choice stores NPAPI.
    if (m_keyValueStore)
        m_keyValueStore->setValue(kGameSection, QStringLiteral("flashMode"), prefs::flashModeName(effective));
    if (effective == requested) {
        qInfo().noquote() << QStringLiteral("[flashmode] chọn %1").arg(prefs::flashModeLabel(effective));
        return;
    }
    const QString message = ErrorCatalog::reportAndDescribe(QStringLiteral("A1002"), reason);
    QMessageBox::warning(
        m_mainWindow.get(), i18n::tr(QStringLiteral("dlg.flashMode.title")),
        i18n::tr(QStringLiteral("dlg.flashMode.unavailable"))
            .arg(prefs::flashModeLabel(requested), message, prefs::flashModeLabel(effective)),
        QMessageBox::Ok);
    if (m_menuController)
        m_menuController->setGroupChoice(QStringLiteral("flashMode"), flashModeItem(FlashMode::Npapi));
}

void Application::chooseGameSize(int percent)
{
    // The stored value is the snapped size, not the raw request.
    const int p = prefs::nearestGameSizePercent(percent);
    if (m_keyValueStore)
        m_keyValueStore->setValue(kGameSection, QStringLiteral("sizePercent"), p);
    applyGameSize(p);
    // The log shows the size as percent times 10 by percent times 6; for 100 that is 1000x600 with
    // zoom 1.00.
    qInfo().noquote() << QStringLiteral("[gamesize] chọn %1% (%2x%3, zoom webview %4)")
                             .arg(p)
                             .arg(p * 10)
                             .arg(p * 6)
                             .arg(p / 100.0, 0, 'f', 2);
}

void Application::applyGameSize(int percent)
{
    // The window size is snapped again while the zoom uses the percent as given; both callers here
    // pass an already snapped value.
    if (m_mainWindow)
        m_mainWindow->setGameSizePercent(prefs::nearestGameSizePercent(percent));
    if (m_gameHost)
        m_gameHost->setZoom(percent / 100.0);
}

void Application::restoreFlashMode()
{
    if (!m_menuController || !m_keyValueStore)
        return;
    // Only shown in the menu: the stored value itself is not touched.
    const FlashMode mode = prefs::flashMode(m_keyValueStore.get());
    m_menuController->setGroupChoice(QStringLiteral("flashMode"), flashModeItem(mode));
    qInfo().noquote()
        << QStringLiteral("[flashmode] khôi phục lựa chọn đã lưu: %1").arg(prefs::flashModeLabel(mode));
}

void Application::restoreGameSize()
{
    // A clone worker keeps its small default window.
    if (!m_menuController || !m_keyValueStore || isCloneWorker())
        return;
    const int p = prefs::gameSizePercent(m_keyValueStore.get());
    m_menuController->setGroupChoice(QStringLiteral("gameSize"), QStringLiteral("gameSize.%1").arg(p));
    applyGameSize(p);
    qInfo().noquote() << QStringLiteral("[gamesize] khôi phục cỡ đã lưu: %1%").arg(p);
}

void Application::restoreLanguage()
{
    // The language itself was applied by the core start-up.
    if (!m_menuController || !m_language)
        return;
    // The code is read from the language coordinator's store, so the menu matches what initCore
    // applied.
    const QString code = prefs::uiLanguage(m_language->store());
    m_menuController->setGroupChoice(QStringLiteral("language"), QStringLiteral("lang.") + code);
}

void Application::installNpapiContextMenuHook()
{
    if (!tarnaxLoaded())
        return;
    if (TarnaxHooks::installContextMenuHookNpapi())
        return;
    // The plug-in module may not be loaded yet: try again a little later.
    if (npapiHookTries >= kNpapiHookMaxRetries)
        return;
    // At most 20 retries, 500 ms apart by default, so a missing plug-in module is awaited for
    // about 10 s. The counter is reset by the caller on each new Game screen.
    ++npapiHookTries;
    // One timer: a new Game screen restarts the tries instead of adding a chain.
    if (!m_npapiHookTimer) {
        m_npapiHookTimer = new QTimer(this);
        m_npapiHookTimer->setSingleShot(true);
        connect(m_npapiHookTimer, &QTimer::timeout, this, &Application::installNpapiContextMenuHook);
    }
    // start() on a running single-shot timer restarts it, so there is only ever one pending try.
    m_npapiHookTimer->start(m_npapiHookRetryMs);
}

void Application::remoteNavigate(const QString&, const QJsonObject& payload)
{
    const QString page = payload.value(QLatin1String("screen")).toString();
    // An empty page is ignored; force defaults to false when absent.
    if (page.isEmpty() || !m_navigation)
        return;
    // An unknown page is refused by the controller.
    m_navigation->navigate(page, payload.value(QLatin1String("params")).toString(),
                           payload.value(QLatin1String("force")).toBool(false));
}

void Application::remoteOpenUrl(const QString& id, const QJsonObject& payload)
{
    const QString text = payload.value(QLatin1String("url")).toString();
    const QUrl url = webAddressToOpen(text);
    // An empty URL means the text was not an http or https address.
    if (url.isEmpty()) {
        qWarning() << "[cmd] open_url bo qua URL khong phai http/https:" << text;
        return;
    }
    // Once per command on this machine, however many instances receive it.
    if (m_trayNotifier &&
        m_trayNotifier->alreadyShownOnMachine(QStringLiteral("openurl:") + id) == MachineNotifier::Marked)
        QDesktopServices::openUrl(url);
}

QList<QNetworkCookie> Application::gameCookies() const
{
    // Without a game host the session gets no cookies.
    return m_gameHost ? m_gameHost->allCookies() : QList<QNetworkCookie>();
}

int Application::activeXGameSizePercent() const
{
    // Read from the store at each call, so a size change counts from the next entry.
    return prefs::gameSizePercent(m_keyValueStore.get());
}

bool Application::navigateActiveX(TarnaxWidget* widget, TarnaxGameSession* session, const QString& playUrl)
{
    // Read at every entry: a new mode choice counts from the next one.
    if (prefs::flashMode(m_keyValueStore.get()) != FlashMode::ActiveX || !widget || !session)
        return false;
    // The control is created on the first ActiveX entry. If that fails, false sends the caller the
    // WebKit way.
    if (!widget->hasControl()) {
        QString error;
        if (!widget->create(&error)) {
            qWarning().noquote() << QStringLiteral("[tarnax] khong dung duoc control: %1").arg(error);
            return false;
        }
    }
    // True only means the session started; entry or failure arrives later through the session's
    // signals.
    session->start(QUrl(playUrl));
    return true;
}

} // namespace kelm
