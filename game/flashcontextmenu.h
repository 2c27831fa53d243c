#pragma once

#include "native/tarnax/flashhooks.h"

#include <QColor>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QString>

class QAction;
class QFont;
class QMenu;
class QStyle;
class QWidget;

namespace kelm {

class GameMenuChannel;
class GamePerformanceMode;

// Shows the program's own menu in place of Flash's right-click menu: the
// items the game described, then the native entries worth keeping.
class FlashContextMenu : public FlashContextMenuHandler
{
public:
    // None of the pointers is owned; the performance mode is null without
    // kxnative.
    FlashContextMenu(GameMenuChannel* channel, QWidget* mainWindow, GamePerformanceMode* performanceMode);
    ~FlashContextMenu() override;
    FlashContextMenu(const FlashContextMenu&) = delete;
    FlashContextMenu& operator=(const FlashContextMenu&) = delete;

    // Never throws: it is called from inside the player.
    int showMenu(const QList<FlashMenuItem>& items, int x, int y) override;

    bool isBusy() const { return m_busy; }
    QMenu* openMenu() const { return m_openMenu; }

private:
    int runMenu(const QList<FlashMenuItem>& items, int x, int y);

    GameMenuChannel* m_channel;
    QWidget* m_mainWindow;
    GamePerformanceMode* m_performanceMode;
    bool m_busy = false;
    QMenu* m_openMenu = nullptr;
};

// Icons from the game are decoded only up to this size.
constexpr int kMenuIconMaxBytes = 1 << 20;

void buildSpecMenu(QMenu* menu, const QJsonArray& items, const QHash<QString, int>& nativeIdsByText,
                   const QFont& baseFont, QStyle* style);
void collectSpecLabels(const QJsonArray& items, QSet<QString>& labels);
void addNativeItems(QMenu* menu, const QList<FlashMenuItem>& items, const QSet<QString>& specLabels);
void applyItemProperties(QAction* action, const QJsonObject& item, const QFont& baseFont);
void applyItemIcon(QAction* action, const QJsonObject& item);
void applyItemFont(QAction* action, const QJsonObject& item, const QFont& baseFont);
void applyItemColors(QAction* action, const QJsonObject& item);
QColor roleColor(const QString& role);
QString normalizeNativeText(const QString& text);
// The text key of an edit command ("ctxmenu.copy"), or null.
const char* nativeTextKey(const QString& text);

} // namespace kelm
