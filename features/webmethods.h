#pragma once

#include "bridge/bridgerouter.h"

#include <QString>

namespace kelm {

class AccountCoordinator;
class AccountStore;
class ApiClient;
class AutoCloneCoordinator;
class CloneWorker;
class GameChannel;
class GameHost;
class KeyValueStore;
class LanguageCoordinator;
class MachineNotifier;
class MainWindow;
class MenuController;
class ModuleRegistry;
class NavigationController;
class ResourceManager;
class UpdateCoordinator;
class WebWindowManager;
struct DeviceInfo;
struct ModuleContext;

// The services the method sets capture; none is owned, any may be null.
struct WebMethodDeps
{
    MachineNotifier* notifier = nullptr;
    ResourceManager* resources = nullptr;
    NavigationController* navigation = nullptr;
    ModuleRegistry* modules = nullptr;
    ModuleContext* moduleContext = nullptr;
    GameHost* gameHost = nullptr;
    const DeviceInfo* device = nullptr;
    ApiClient* api = nullptr;
    KeyValueStore* store = nullptr;
    AccountStore* accounts = nullptr;
    WebWindowManager* windows = nullptr;
    GameChannel* gameChannel = nullptr;
    AutoCloneCoordinator* clones = nullptr;
    // Read by the game's method set only.
    MainWindow* mainWindow = nullptr;
    MenuController* menus = nullptr;
    CloneWorker* cloneWorker = nullptr;
    // How long game.playGameInfo waits for the portal before it aborts.
    int playGameInfoTimeoutMs = 15000;
};

// The methods the program's own web-UI pages call, on the main router and on
// every web window's router. The game's method set has methods of the same
// names with other handlers; the two never share a router.
void registerWebMethods(BridgeRouter& router, const WebMethodDeps& deps, UpdateCoordinator* updates,
                        AccountCoordinator* accounts, LanguageCoordinator* language);

void addWebMethod(BridgeRouter& router, const QString& name, quint32 flags, bridge::Handler handler,
                  int v = 1, int timeoutMs = bridge::kDefaultTimeoutMs);

bool isReservedStoreNamespace(const QString& ns);
QString safeFileName(const QString& text);
QString desktopOrHomeFolder();

} // namespace kelm
