#pragma once

#include "bridge/bridgerouter.h"
#include "features/navigationcontroller.h"

#include <QJsonObject>
#include <QString>

namespace kelm {

class GameChannel;
class MenuController;
struct WebMethodDeps;

// The methods the game movie calls on the game router. Some share their names
// with the web-UI pages' methods but answer differently; the two sets never
// share a router.
void registerGameMethods(GameChannel& channel, const WebMethodDeps& deps);

void addGameMethod(BridgeRouter& router, const QString& name, quint32 flags, bridge::Handler handler);

// The movie's key for its settings in the store's "swf" section.
QString gameStoreKey(const QString& raw);

// "swf:" + the movie's item id, or "" when the id is refused.
QString gameMenuId(const QJsonObject& args);

// Drops the items the game added once the player leaves the game screens.
void removeGameMenuItems(MenuController* menus, NavigationController::Screen screen);

} // namespace kelm
