#pragma once

#include "app/owned.h"
#include "core/cloneargs.h"
#include "features/navigationcontroller.h"
#include "game/gamefocus.h"
#include "game/startupcoordinator.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>

#include <functional>

class QNetworkAccessManager;
class QNetworkCookie;
class QThread;
class QUrl;
class QTimer;

namespace kelm {

class AccountCoordinator;
class AccountStore;
class AutoCloneCoordinator;
class CloneWorker;
class ApiClient;
class ApiTransport;
class BridgeRouter;
class CommandRouter;
struct DeviceInfo;
enum class FlashMode;
class DiskWriter;
class EventBus;
class FlashContextMenu;
class GameChannel;
class GameEntryResolver;
class GameHost;
class GamePerformanceMode;
class KeyValueStore;
class LanguageCoordinator;
class LogUploader;
class MachineNotifier;
class MaintenanceCoordinator;
class MainWindow;
class MemoryWatchdog;
class MenuController;
class MqttChannel;
class NavigationController;
class WebWindowManager;
struct WebMethodDeps;
struct ModuleContext;
class ModuleRegistry;
class NativeBridge;
class NetworkClient;
class PanelManager;
class ResourceManager;
class StartupCoordinator;
class TarnaxGameSession;
class TarnaxWidget;
class TaskScheduler;
class UpdateCoordinator;

// The composition root: single owner of every long-lived service. It builds
// them in a fixed order of phases, wires them in one place and releases them
// in the reverse of its member order.
class Application : public QObject
{
    Q_OBJECT
public:
    explicit Application(const CloneLaunchArgs& args);
    ~Application() override;

    void start();

    const CloneLaunchArgs& cloneArgs() const { return m_cloneArgs; }
    bool isCloneWorker() const { return m_cloneArgs.isWorker; }

    // main asks these after the event loop.
    bool cloneWorkerHasResult() const;
    bool runUpdaterOnExit(bool* proactive) const;

    // Read access for the wiring and for tests.
    DiskWriter* diskWriter() const { return m_diskWriter.get(); }
    const DeviceInfo* deviceInfo() const { return m_deviceInfo.get(); }
    QNetworkAccessManager* networkManager() const { return m_networkManager.get(); }
    NetworkClient* jsonClient() const { return m_jsonClient.get(); }
    ApiTransport* apiTransport() const { return m_apiTransport.get(); }
    ApiClient* apiClient() const { return m_apiClient.get(); }
    KeyValueStore* keyValueStore() const { return m_keyValueStore.get(); }
    AccountStore* accountStore() const { return m_accountStore.get(); }
    BridgeRouter* mainRouter() const { return m_mainRouter.get(); }
    NativeBridge* pageBridge() const { return m_pageBridge.get(); }
    GameHost* gameHost() const { return m_gameHost.get(); }
    NavigationController* navigation() const { return m_navigation.get(); }
    WebWindowManager* webWindows() const { return m_webWindows.get(); }
    AutoCloneCoordinator* autoClone() const { return m_autoClone.get(); }
    CloneWorker* cloneWorker() const { return m_cloneWorker.get(); }
    MaintenanceCoordinator* maintenance() const { return m_maintenance.get(); }
    AccountCoordinator* accountCoordinator() const { return m_accounts.get(); }
    QThread* mqttThread() const { return m_mqttThread; }
    // Lives on the MQTT thread: only queued calls from here on.
    MqttChannel* mqttChannel() const { return m_mqttChannel; }
    GamePerformanceMode* performanceMode() const { return m_performanceMode.get(); }
    MemoryWatchdog* memoryWatchdog() const { return m_memoryWatchdog.get(); }
    MainWindow* mainWindow() const { return m_mainWindow.get(); }
    EventBus* eventBus() const { return m_eventBus.get(); }
    GameChannel* gameChannel() const { return m_gameChannel.get(); }
    const NativeShortcutFilter& shortcutFilter() const { return m_shortcutFilter; }
    const gamefocus::FocusTracker& focusTracker() const { return m_focusTracker; }
    TaskScheduler* taskScheduler() const { return m_taskScheduler.get(); }
    PanelManager* panelManager() const { return m_panelManager.get(); }
    ModuleContext* moduleContext() const { return m_moduleContext.get(); }
    ModuleRegistry* moduleRegistry() const { return m_moduleRegistry.get(); }
    LogUploader* logUploader() const { return m_logUploader.get(); }
    ResourceManager* resourceDownloader() const { return m_resourceDownloader.get(); }
    StartupCoordinator* startupCoordinator() const { return m_startup.get(); }
    UpdateCoordinator* updateCoordinator() const { return m_update.get(); }
    MachineNotifier* trayNotifier() const { return m_trayNotifier.get(); }
    MenuController* menuController() const { return m_menuController.get(); }
    LanguageCoordinator* languageCoordinator() const { return m_language.get(); }
    CommandRouter* commandRouter() const { return m_commandRouter.get(); }

    // Reporter of the error catalogue: hands each code to the log uploader.
    std::function<void(const QString&)> errorCodeSink();
    // The main window's close hook (main instance).
    void closeHook();
    // The passive update check, 5 s after start (main instance).
    void runSilentUpdateCheck();
    // Flash Player's storage defaults, on the first event-loop turn.
    void applyStorageDefaultsLater();

    // Providers of the ActiveX game stack (app/commands.cpp).
    QList<QNetworkCookie> gameCookies() const;
    int activeXGameSizePercent() const;
    // Plays the URL in the control when ActiveX is the stored mode; false
    // sends the caller the WebKit way. The stack's widget and session are
    // handed in, as the stack is built after the commands.
    bool navigateActiveX(TarnaxWidget* widget, TarnaxGameSession* session, const QString& playUrl);

    // Called whenever the screen becomes Game, with the try counter reset.
    void installNpapiContextMenuHook();
    // The wait between two tries; tests shorten it.
    void setNpapiHookRetryInterval(int ms) { m_npapiHookRetryMs = ms; }
    static constexpr int kNpapiHookMaxRetries = 20;

    int lastScreen = 0;
    int npapiHookTries = 0;

    // Wiring (wiring.cpp): slot functions on the navigation signals. They
    // read the current screen and game mode when they run.
    void onScreenMenu(NavigationController::Screen screen);
    void onGameModeMenu(bool on);
    void onPerformanceMode();
    void onExitConfirmation();
    void onGameHooks();
    // Game mode is on, or the screen is Game or GameAx.
    bool inGame() const;

    // The ActiveX road (activex.cpp): main instance, tarnax and a usable control.
    TarnaxWidget* activeXWidget() const { return m_activeXWidget.get(); }
    TarnaxGameSession* activeXSession() const { return m_activeXSession.get(); }
    void onActiveXEntered(const QUrl& loaderUrl);
    void onActiveXFailed(const QString& reason);
    void onActiveXRelogin();
    void onActiveXProgress(const QString& text);
    void onActiveXScreen(NavigationController::Screen screen);
    void onActiveXEnterFailed(const QString& reason);

private:
    void initCore();
    void buildServices();
    void buildGameStack();
    void buildCoordinators();
    void connectSignals();
    void buildActiveXStack();
    // The native commands of the menu and of remote commands: app/commands.cpp.
    void registerMenuCommands();
    void registerFlashModeCommands();
    void registerLanguageCommands();
    void registerRemoteCommands();
    void showHome();
    void askCustomTurnTime();
    void askCustomCheatSpeed();
    void takeScreenshot();
    void setFlashMode(FlashMode requested);
    void chooseGameSize(int percent);
    void applyGameSize(int percent);
    void restoreFlashMode();
    void restoreGameSize();
    void restoreLanguage();
    void remoteNavigate(const QString& id, const QJsonObject& payload);
    void remoteOpenUrl(const QString& id, const QJsonObject& payload);
    void attachPageBridge();
    WebMethodDeps webMethodDeps() const;
    void attachBuiltinModules();
    void startCloneWorker();
    void startMainInstance();
    void buildMqttChannel();
    void buildLogUploader();
    static void probeMqttLibrary();
    static void allowLsoHost(const QString& url);
    bool shortcutHandler(const QKeySequence& sequence);
    void installNativeFilters();
    void installContextMenu();
    StartupCoordinator::Navigation startupNavigation();

    int m_npapiHookRetryMs = 500;
    QTimer* m_npapiHookTimer = nullptr;

    // Members in the order of the composition table; do not reorder.
    CloneLaunchArgs m_cloneArgs;
    Owned<DiskWriter> m_diskWriter{"disk writer"};
    Owned<DeviceInfo> m_deviceInfo{"device identity"};
    Owned<QNetworkAccessManager> m_networkManager{"network manager"};
    Owned<NetworkClient> m_jsonClient{"JSON client"};
    Owned<QByteArray> m_backendPublicKey{"backend public key"};
    Owned<LogUploader> m_logUploader{"log uploader"};
    Owned<ResourceManager> m_resourceDownloader{"resource downloader"};
    Owned<MachineNotifier> m_trayNotifier{"tray notifier"};
    // A child of the application; it deletes the channel when it finishes.
    QThread* m_mqttThread = nullptr;
    MqttChannel* m_mqttChannel = nullptr;
    Owned<ApiClient> m_apiClient{"API client"};
    Owned<KeyValueStore> m_keyValueStore{"key-value store"};
    Owned<ApiTransport> m_apiTransport{"API transport"};
    Owned<AccountStore> m_accountStore{"account store"};
    Owned<BridgeRouter> m_mainRouter{"main router"};
    Owned<NativeBridge> m_pageBridge{"page bridge"};
    Owned<GameHost> m_gameHost{"game host"};
    Owned<NavigationController> m_navigation{"navigation"};
    Owned<GamePerformanceMode> m_performanceMode{"performance mode"};
    Owned<MemoryWatchdog> m_memoryWatchdog{"memory watchdog"};
    Owned<MainWindow> m_mainWindow{"main window"};
    // Held by value; both are native event filters of the application.
    NativeShortcutFilter m_shortcutFilter;
    gamefocus::FocusTracker m_focusTracker;
    Owned<EventBus> m_eventBus{"event bus"};
    Owned<GameChannel> m_gameChannel{"game channel"};
    Owned<TaskScheduler> m_taskScheduler{"task scheduler"};
    Owned<PanelManager> m_panelManager{"panel manager"};
    Owned<ModuleContext> m_moduleContext{"module context"};
    Owned<MenuController> m_menuController{"menu controller"};
    Owned<ModuleRegistry> m_moduleRegistry{"module registry"};
    Owned<TarnaxWidget> m_activeXWidget{"ActiveX widget"};
    Owned<GameEntryResolver> m_entryResolver{"entry resolver"};
    Owned<TarnaxGameSession> m_activeXSession{"ActiveX session"};
    // The entry-failure box is open: a second failure shows no second box.
    bool m_enterFailedBoxOpen = false;
    Owned<WebWindowManager> m_webWindows{"web windows"};
    Owned<AutoCloneCoordinator> m_autoClone{"clone check-in"};
    Owned<CloneWorker> m_cloneWorker{"clone worker"};
    Owned<MaintenanceCoordinator> m_maintenance{"maintenance"};
    Owned<StartupCoordinator> m_startup{"start-up"};
    Owned<UpdateCoordinator> m_update{"update"};
    Owned<AccountCoordinator> m_accounts{"accounts"};
    Owned<LanguageCoordinator> m_language{"language"};
    Owned<CommandRouter> m_commandRouter{"remote commands"};
    Owned<FlashContextMenu> m_contextMenu{"context menu"};
};

} // namespace kelm
