/*
 * Builds every long-lived service in a fixed order of phases, wires them and takes them down
 * again. start() runs the phases in sequence, and each phase reads members set by earlier ones:
 * initCore makes the key-value store that buildServices hands on, and buildServices makes the game
 * host, page bridge and main window that buildGameStack and buildCoordinators use. A clone worker
 * differs in several places: its store is read-only, it gets no performance mode, memory watchdog
 * or log flush timer, it builds a CloneWorker instead of the clone coordinator, and it starts its
 * modules directly. The destructor flushes writes, stops the MQTT thread and leaves the rest to
 * the member destructors.
 */
#include "app/application.h"

#include "app/startup.h"
#include "bridge/bridgerouter.h"
#include "bridge/gamechannel.h"
#include "bridge/nativebridge.h"
#include "core/deployment.h"
#include "core/deviceinfo.h"
#include "core/diskwriter.h"
#include "core/errorcatalog.h"
#include "core/eventbus.h"
#include "core/i18n.h"
#include "core/keyvaluestore.h"
#include "core/kxnative.h"
#include "core/logsession.h"
#include "core/memorywatchdog.h"
#include "core/moduleregistry.h"
#include "core/nativeloader.h"
#include "core/panelmanager.h"
#include "core/prefs.h"
#include "core/sealing.h"
#include "core/tarnax.h"
#include "core/taskscheduler.h"
#include "features/accountcoordinator.h"
#include "features/accountstore.h"
#include "features/autoclonecoordinator.h"
#include "features/cloneworker.h"
#include "features/commandrouter.h"
#include "features/gamemethods.h"
#include "features/languagecoordinator.h"
#include "features/machinenotifier.h"
#include "features/maintenancecoordinator.h"
#include "features/menucontroller.h"
#include "features/navigationcontroller.h"
#include "features/webmethods.h"
#include "features/webwindowmanager.h"
#include "game/flashcontextmenu.h"
#include "game/flashlso.h"
#include "game/gamehost.h"
#include "game/mainwindow.h"
#include "game/splashscreen.h"
#include "game/startupcoordinator.h"
#include "game/swfinjector.h"
#include "game/updatecoordinator.h"
#include "net/apiclient.h"
#include "net/apitransport.h"
#include "net/loguploader.h"
#include "net/mqttchannel.h"
#include "net/netpolicy.h"
#include "net/networkclient.h"
#include "net/resourcemanager.h"
#include "net/selfupdate.h"

#include <QCoreApplication>
#include <QDebug>
#include <QNetworkAccessManager>
#include <QThread>
#include <QTimer>

#include <memory>

namespace kelm {

// Only the launch arguments are kept; no service exists until start().
Application::Application(const CloneLaunchArgs& args) : m_cloneArgs(args) {}

Application::~Application()
{
    // Every queued write reaches the disk before the services that made it go.
    if (m_diskWriter)
        m_diskWriter->shutdown();
    // Codes reported from here on are only logged.
    ErrorCatalog::setReporter({});
    // The report is written after the reporter is cleared but while the uploader still exists.
    if (m_logUploader)
        m_logUploader->writeSessionReport();
    // The transport goes before the client that points at it.
    if (m_jsonClient)
        m_jsonClient->setTransport(nullptr);
    // m_gameChannel is declared after m_gameHost, so it is destroyed first; clearing the
    // interceptor stops the host from keeping a pointer to it.
    if (m_gameHost)
        m_gameHost->setGameRequestInterceptor(nullptr);
    // The channel goes with its thread; nothing else is deleted before that.
    if (m_mqttThread) {
        m_mqttThread->quit();
        m_mqttThread->wait();
        // The thread's finished signal was connected to the channel's deleteLater, so the raw
        // pointer is cleared rather than used again. The thread itself is a QObject child of the
        // application.
        m_mqttChannel = nullptr;
    }
    // Released here, in the destructor body, while the game channel, main window and performance
    // mode it was built with still exist; TarnaxHooks was given its raw pointer in
    // installContextMenu.
    m_contextMenu.reset();
    // Services are released by their owning members, in reverse member order.
}

void Application::start()
{
    initCore();
    buildServices();
    // buildGameStack makes the first native window, and Qt may write the
    // environment as it makes one (its GLX code): the media set-up, which
    // reads the environment without Qt's lock, must be over by then, as it
    // must be before the first script world (attachPageBridge).
    startup::waitForWebMedia();
    buildGameStack();
    buildCoordinators();
    connectSignals();
    registerMenuCommands();
    registerRemoteCommands();
    attachPageBridge();
    // Called for its effect; the returned value is not kept.
    AccountStore::configsDirectory();
    // A zero delay runs this on the first turn of the event loop, after start() returns.
    QTimer::singleShot(0, this, &Application::applyStorageDefaultsLater);
    // The restore steps run after registerMenuCommands, so the group choices they set name
    // commands that already exist, and after buildCoordinators, which restoreLanguage needs for
    // m_language.
    restoreFlashMode();
    restoreGameSize();
    restoreLanguage();
    // Must follow buildCoordinators: the stack hands its navigation callback to m_accounts without
    // a null check.
    buildActiveXStack();
    // Needs the game channel from buildGameStack and the performance mode from buildServices.
    installContextMenu();
    attachBuiltinModules();
    if (isCloneWorker())
        startCloneWorker();
    else
        startMainInstance();
}

void Application::initCore()
{
    m_diskWriter.reset(new DiskWriter);
    // A clone worker reads the shared store but never writes it; writes from the main instance go
    // through the disk writer.
    m_keyValueStore.reset(new KeyValueStore);
    m_keyValueStore->setReadOnly(isCloneWorker());
    m_keyValueStore->setWriter(m_diskWriter.get());
    // The store is loaded before the language is read from it below.
    m_keyValueStore->load();

    const QString lang = prefs::uiLanguage(m_keyValueStore.get());
    // An unsupported stored code leaves the current language in place, but it is still logged.
    if (i18n::isSupported(lang))
        i18n::setLanguage(lang);
    qInfo("[lang] ngon ngu giao dien khi khoi dong: %s", qPrintable(lang));
}

void Application::buildServices()
{
    // Collected once; the log uploader, API client and MQTT channel all read this one instance.
    m_deviceInfo.reset(new DeviceInfo(DeviceInfo::collect()));

    m_networkManager.reset(new QNetworkAccessManager);
    netpolicy::forceAccessible(m_networkManager.get());
    m_jsonClient.reset(new NetworkClient(m_networkManager.get()));
    m_apiTransport.reset(new ApiTransport(m_keyValueStore.get()));
    // The transport reads the key-value store, so initCore must have run.
    m_jsonClient->setTransport(m_apiTransport.get());
    m_backendPublicKey.reset(new QByteArray(backendPublicKeyPem()));

    // Needs m_deviceInfo for its context, so it comes after the device collection.
    buildLogUploader();
    m_resourceDownloader.reset(new ResourceManager(m_networkManager.get(), this));
    m_trayNotifier.reset(new MachineNotifier);
    buildMqttChannel();

    // Dereferences the key built just above.
    m_apiClient.reset(new ApiClient(m_jsonClient.get(), *m_backendPublicKey,
                                    deployment().string(DeploymentSettings::BackendBaseUrl),
                                    m_deviceInfo.get()));

    // The web-UI pages' method table and its page bridge. The bridge is
    // attached to the game view's main frame once the game host exists.
    m_accountStore.reset(new AccountStore);
    m_accountStore->setWriter(m_diskWriter.get());

    m_mainRouter.reset(new BridgeRouter);
    m_pageBridge.reset(new NativeBridge(m_mainRouter.get()));

    m_gameHost.reset(new GameHost(m_resourceDownloader.get(), isCloneWorker()));
    // The injector may be null. Both outcomes, injected or skipped, allow the URL's host unlimited
    // Flash local storage.
    if (SwfInjector* injector = m_gameHost->swfInjector()) {
        connect(injector, &SwfInjector::injected, this, [](const QString& url, int) { allowLsoHost(url); });
        connect(injector, &SwfInjector::injectionSkipped, this,
                [](const QString& url, const QString&) { allowLsoHost(url); });
    }
    m_navigation.reset(new NavigationController(m_gameHost.get()));

    // The clone check comes first, so a clone worker never calls ensureNativeLoaded;
    // m_performanceMode stays null there.
    if (!isCloneWorker() && ensureNativeLoaded())
        m_performanceMode.reset(new GamePerformanceMode);

    // Off by default: only the main instance started with --mem-watch gets a watchdog.
    if (!isCloneWorker() && QCoreApplication::arguments().contains(QStringLiteral("--mem-watch"))) {
        m_memoryWatchdog.reset(new MemoryWatchdog);
        m_memoryWatchdog->start();
        qInfo().noquote() << "[mem] --mem-watch: bat canh bo nho (mac dinh tat)";
    }

    // Built last in this phase, with the game host it shows.
    m_mainWindow.reset(new MainWindow(m_gameHost.get()));
}

void Application::buildLogUploader()
{
    m_logUploader.reset(new LogUploader(this));
    LogUploader::Context& ctx = m_logUploader->context;
    ctx.deviceId = m_deviceInfo->machineId;
    ctx.mac = m_deviceInfo->mac;
    ctx.deviceName = m_deviceInfo->userName;
    ctx.session = logsession::sessionId();
    ctx.userId = logsession::userId();
    ctx.role = isCloneWorker() ? QStringLiteral("clone") : QStringLiteral("app");
    // Installed for both roles and before the updater check, so the U1004 report below already
    // reaches the uploader.
    ErrorCatalog::setReporter(errorCodeSink());
    // A clone worker neither relays the updater log nor starts the flush timer.
    if (isCloneWorker())
        return;
    bool trouble = false;
    // Reported only when at least one updater line was relayed and trouble was set; a relay of 0
    // lines reports nothing.
    if (selfupdate::relayUpdaterLog(&trouble) >= 1 && trouble)
        ErrorCatalog::reportAndDescribe(
            QStringLiteral("U1004"),
            QStringLiteral("luot updater truoc that bai - xem cac dong [updater] o tren"));
    // Flushes every 30000 ms, that is 30 s.
    m_logUploader->startFlushTimer(30000);
}

std::function<void(const QString&)> Application::errorCodeSink()
{
    // Without an uploader this is an empty function, the same reporter the destructor installs.
    return m_logUploader ? m_logUploader->codeSink() : std::function<void(const QString&)>();
}

void Application::closeHook()
{
    // Null before buildCoordinators; the hook then does nothing.
    if (m_update)
        m_update->decideOnExit();
}

void Application::runSilentUpdateCheck()
{
    if (m_update)
        m_update->startPassiveCheck();
    if (m_gameHost)
        m_gameHost->prefetchLoginScript(2);
}

void Application::applyStorageDefaultsLater()
{
    flashlso::applyStorageDefaults();
}

void Application::buildMqttChannel()
{
    const QString baseUrl = deployment().string(DeploymentSettings::BackendBaseUrl);
    // Made on the main thread and moved below; only after moveToThread does it belong to the mqtt
    // thread.
    m_mqttChannel = new MqttChannel(m_deviceInfo.get(), mqttBrokerUrl(baseUrl));
    m_mqttThread = new QThread(this);
    m_mqttThread->setObjectName(QStringLiteral("mqtt"));
    // 4194304 bytes is a 4 MiB stack.
    m_mqttThread->setStackSize(4194304);
    m_mqttChannel->moveToThread(m_mqttThread);
    // Ties the channel's lifetime to the thread: the destructor's quit and wait lead to its
    // deletion here.
    connect(m_mqttThread, &QThread::finished, m_mqttChannel, &QObject::deleteLater);
    m_mqttThread->start(QThread::InheritPriority);
    // Queued with the channel as context, so the static probe runs on the mqtt thread once it is
    // running.
    QMetaObject::invokeMethod(m_mqttChannel, &Application::probeMqttLibrary, Qt::QueuedConnection);
}

void Application::probeMqttLibrary()
{
    if (!mqttLibraryAvailable())
        qWarning().noquote()
            << "[Application] Qt5Qmqtt DLL khong kha dung -> kenh push MQTT TAT (app van chay binh thuong)";
}

void Application::buildGameStack()
{
    m_eventBus.reset(new EventBus);
    m_gameChannel.reset(new GameChannel(m_eventBus.get(), this));
    // The destructor clears this interceptor again before the channel is destroyed.
    m_gameHost->setGameRequestInterceptor(m_gameChannel.get());
    m_taskScheduler.reset(new TaskScheduler);
    m_panelManager.reset(new PanelManager(m_mainWindow.get()));
    // The context holds raw pointers only; all of them must already exist, including the API
    // client and page bridge from buildServices.
    m_moduleContext.reset(new ModuleContext);
    m_moduleContext->eventBus = m_eventBus.get();
    m_moduleContext->taskScheduler = m_taskScheduler.get();
    m_moduleContext->panelManager = m_panelManager.get();
    m_moduleContext->keyValueStore = m_keyValueStore.get();
    m_moduleContext->pageBridge = m_pageBridge.get();
    m_moduleContext->apiClient = m_apiClient.get();
    m_moduleContext->gameChannel = m_gameChannel.get();

    // The same table in the main instance and in a clone worker.
    m_menuController.reset(new MenuController(m_mainWindow.get(), m_moduleContext.get(), MenuTable::build()));
    // Set after construction, as the controller takes the context in its constructor.
    m_moduleContext->menuController = m_menuController.get();
    m_menuController->build();
    // Installed after build, since the shortcut handler forwards to this controller.
    installNativeFilters();
    m_menuController->setAllFeaturesEnabled(true);
    m_menuController->refreshVisibility();

    // Made last, when the context is complete.
    m_moduleRegistry.reset(new ModuleRegistry(m_moduleContext.get()));
}

// The same handler serves the control and the plug-in, in a clone worker too.
void Application::installContextMenu()
{
    // Without tarnax no handler is set and m_contextMenu stays null.
    if (!tarnaxLoaded())
        return;
    m_contextMenu.reset(
        new FlashContextMenu(m_gameChannel.get(), m_mainWindow.get(), m_performanceMode.get()));
    TarnaxHooks::setContextMenuHandler(m_contextMenu.get());
}

void Application::installNativeFilters()
{
    // Both filters get the same top-level handle of the main window.
    const HWND top = gamefocus::windowHandle(m_mainWindow.get());
    m_shortcutFilter.setTopWindow(top);
    m_shortcutFilter.setHandler([this](const QKeySequence& s) { return shortcutHandler(s); });
    QCoreApplication::instance()->installNativeEventFilter(&m_shortcutFilter);
    m_focusTracker.setTopWindow(top);
    QCoreApplication::instance()->installNativeEventFilter(&m_focusTracker);
    m_mainWindow->setFocusTracker(&m_focusTracker);
}

bool Application::shortcutHandler(const QKeySequence& sequence)
{
    // False when there is no menu controller or it does not handle the sequence.
    return m_menuController && m_menuController->handleShortcut(sequence);
}

void Application::allowLsoHost(const QString& url)
{
    // Tolerant parsing, and only the fully decoded host is allowed, not the whole URL.
    flashlso::allowUnlimitedStorage(QUrl(url, QUrl::TolerantMode).host(QUrl::FullyDecoded));
}

void Application::buildCoordinators()
{
    m_webWindows.reset(new WebWindowManager(m_mainWindow.get()));
    // Taken before the clone members exist; exactly one of the two is set below, the other stays
    // null.
    WebMethodDeps deps = webMethodDeps();
    if (isCloneWorker())
        m_cloneWorker.reset(
            new CloneWorker(m_navigation.get(), m_gameHost.get(), m_accountStore.get(), m_cloneArgs));
    else
        m_autoClone.reset(
            new AutoCloneCoordinator(m_accountStore.get(), m_webWindows.get(), m_trayNotifier.get()));
    deps.clones = m_autoClone.get();
    deps.cloneWorker = m_cloneWorker.get();

    // The MQTT channel is passed raw; it lives on its own thread.
    m_startup.reset(new StartupCoordinator(startupNavigation(), m_mainWindow.get(), m_gameHost.get(),
                                           m_mqttChannel, m_moduleRegistry.get(),
                                           m_resourceDownloader.get()));
    MenuController* menus = m_menuController.get();
    // The lambda captures the raw controller pointer, so it must outlive the update coordinator;
    // member order gives that.
    m_update.reset(new UpdateCoordinator(
        m_mainWindow.get(),
        [menus](const QString& command, bool enabled) { menus->setCommandEnabled(command, enabled); },
        m_keyValueStore.get()));
    connect(m_update->checker(), &UpdateChecker::finished, m_update.get(),
            &UpdateCoordinator::onCheckFinished);
    m_accounts.reset(new AccountCoordinator(m_navigation.get(), m_gameHost.get(), m_accountStore.get(),
                                            m_apiClient.get(), m_mainWindow.get(), m_cloneWorker.get()));
    m_maintenance.reset(
        new MaintenanceCoordinator(m_mainWindow.get(), m_trayNotifier.get(), m_gameHost.get()));
    m_language.reset(new LanguageCoordinator(m_keyValueStore.get(), m_menuController.get(),
                                             m_webWindows.get(), [this]() { return m_pageBridge.get(); }));
    m_commandRouter.reset(new CommandRouter(m_trayNotifier.get()));

    // Game methods are registered only when a game channel exists.
    registerWebMethods(*m_mainRouter, deps, m_update.get(), m_accounts.get(), m_language.get());
    if (GameChannel* channel = m_gameChannel.get())
        registerGameMethods(*channel, deps);
    UpdateCoordinator* update = m_update.get();
    AccountCoordinator* accounts = m_accounts.get();
    LanguageCoordinator* language = m_language.get();
    // deps and the coordinator pointers are copied into the installer, so every web window's
    // router gets the same method table as the main router.
    m_webWindows->setRouterInstaller([deps, update, accounts, language](BridgeRouter& router) {
        registerWebMethods(router, deps, update, accounts, language);
    });
}

WebMethodDeps Application::webMethodDeps() const
{
    WebMethodDeps deps;
    deps.notifier = m_trayNotifier.get();
    deps.resources = m_resourceDownloader.get();
    deps.navigation = m_navigation.get();
    deps.modules = m_moduleRegistry.get();
    deps.moduleContext = m_moduleContext.get();
    deps.gameHost = m_gameHost.get();
    deps.device = m_deviceInfo.get();
    deps.api = m_apiClient.get();
    deps.store = m_keyValueStore.get();
    deps.accounts = m_accountStore.get();
    deps.windows = m_webWindows.get();
    // Read through the module context, so it is null before buildGameStack.
    deps.gameChannel = m_moduleContext ? m_moduleContext->gameChannel : nullptr;
    deps.mainWindow = m_mainWindow.get();
    deps.menus = m_menuController.get();
    // clones and cloneWorker are left at their defaults; buildCoordinators sets them.
    return deps;
}

StartupCoordinator::Navigation Application::startupNavigation()
{
    // The navigation controller sits a layer above the coordinator.
    StartupCoordinator::Navigation nav;
    // The lambdas test m_navigation when called, not when built.
    nav.navigate = [this](const QString& page, const QString& query, bool force) {
        if (m_navigation)
            m_navigation->navigate(page, query, force);
    };
    nav.currentPage = [this] { return m_navigation ? m_navigation->currentPage() : QString(); };
    return nav;
}

void Application::attachPageBridge()
{
    // The first script world: the engine registers its media elements there,
    // the media set-up over since start().
    m_pageBridge->attachFrame(m_gameHost->mainFrame());
}

void Application::attachBuiltinModules()
{
    // Guards against attaching the built-in modules twice.
    if (!m_moduleRegistry->isAttached())
        m_moduleRegistry->attachModules(builtinModules());
}

void Application::startMainInstance()
{
    // A coarse 5000 ms timer, after which the passive update check and the login-script prefetch
    // run.
    QTimer::singleShot(5000, Qt::CoarseTimer, this, &Application::runSilentUpdateCheck);
    m_mainWindow->show();
    m_gameHost->prewarm();
    // The first reveal starts the channel, the modules and the resources.
    m_startup->setAutomaticRetries(0);
    m_startup->begin(StartupCoordinator::kFirstTimeoutMs);
}

void Application::startCloneWorker()
{
    // Unlike the main instance, whose first reveal starts them, a clone worker starts all modules
    // at once.
    m_moduleRegistry->startAll();
    m_mainWindow->setWindowTitle(QStringLiteral("KelmTool — ") + m_cloneArgs.user);
    if (m_cloneArgs.hasPosition)
        m_mainWindow->move(m_cloneArgs.position);
    // The clone window opens without taking focus from the window in use.
    m_mainWindow->setAttribute(Qt::WA_ShowWithoutActivating);
    m_mainWindow->show();
    // Revealed at once, without the start-up coordinator.
    m_mainWindow->revealWebView();
    m_cloneWorker->start();
}

bool Application::cloneWorkerHasResult() const
{
    return m_cloneWorker && m_cloneWorker->hasResult();
}

bool Application::runUpdaterOnExit(bool* proactive) const
{
    // Written even without an update coordinator, as false.
    if (proactive)
        *proactive = m_update && m_update->proactive();
    return m_update && m_update->runUpdaterOnExit();
}

} // namespace kelm
