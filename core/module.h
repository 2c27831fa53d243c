#pragma once

#include <QString>

namespace kelm {

class ApiClient;
class EventBus;
class GameChannel;
class KeyValueStore;
class MenuController;
class NativeBridge;
class PanelManager;
class TaskScheduler;

// The shared services a feature module may use; none is owned here.
struct ModuleContext
{
    NativeBridge* pageBridge = nullptr;
    EventBus* eventBus = nullptr;
    GameChannel* gameChannel = nullptr;
    TaskScheduler* taskScheduler = nullptr;
    PanelManager* panelManager = nullptr;
    ApiClient* apiClient = nullptr;
    KeyValueStore* keyValueStore = nullptr;
    MenuController* menuController = nullptr;
};

// A feature module: attached once, started once the first page shows,
// stopped and detached at teardown.
class Module
{
public:
    virtual ~Module() = default;
    virtual QString name() const = 0;
    virtual QString displayName() const = 0;
    virtual QString version() const = 0;
    virtual void attach(ModuleContext& context) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void detach() = 0;
};

} // namespace kelm
