#pragma once

#include <QJsonArray>
#include <QJsonValue>
#include <QString>

namespace kelm {

// What the Flash context menu needs of the game channel, which lives a layer
// above: the menu the game last described, and a way to tell the game what
// was picked.
class GameMenuChannel
{
public:
    virtual ~GameMenuChannel() = default;

    // The pending description, left empty: one description serves one menu.
    virtual QJsonArray takeContextMenuItems() = 0;
    virtual bool sendEvent(const QString& name, const QJsonValue& data) = 0;
};

} // namespace kelm
