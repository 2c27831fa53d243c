#pragma once

#include "features/menutable.h"

#include <QHash>
#include <QJsonObject>
#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>

class QAction;
class QActionGroup;
class QMenu;

namespace kelm {

class MainWindow;
struct ModuleContext;

// A menu item the game added at run time.
struct MenuDynamicItem
{
    QString id;
    QAction* action = nullptr;
    // The menu that should hold it; empty for the screen's default menu.
    QString parentMenuId;
    // Where it sits now; null when nowhere.
    QMenu* menu = nullptr;
    bool visible = true;
};

// Turns the menu table into the main window's menu bar: one hidden set of
// menus per screen, built once, swapped in when the screen changes. Check
// states and radio choices are kept by id and group, so they follow the user
// from one screen's copy of a menu to the next.
class MenuController : public QObject
{
    Q_OBJECT
public:
    using Screen = NavigationController::Screen;

    struct ScreenMenus
    {
        QList<QAction*> topLevel;
        QHash<QString, QAction*> actions;
        // Leaf actions in table order: shortcuts are matched in this order.
        QList<QAction*> actionOrder;
        QHash<QString, QMenu*> menus;
        QHash<QString, QActionGroup*> groups;
        QHash<QString, QList<QAction*>> extras;
        QHash<QString, QAction*> sections;
        QMenu* defaultMenu = nullptr;
    };

    MenuController(MainWindow* owner, ModuleContext* context, const MenuTable& table);
    ~MenuController() override;

    void build();
    void refreshVisibility();
    void placeDynamicItems();
    void registerCommand(const QString& name, std::function<void()> handler);
    void setCommandEnabled(const QString& command, bool enabled);
    void setGroupChoice(const QString& group, const QString& id);
    bool handleShortcut(const QKeySequence& seq);
    void trigger(const QString& id);
    void setAllFeaturesEnabled(bool on) { m_allFeaturesEnabled = on; }

    QList<MenuDynamicItem>& dynamicItems() { return m_dynamicItems; }
    const ScreenMenus* screenMenus(int screen) const;
    int currentScreen() const { return m_currentScreen; }
    bool hasScreen() const { return m_hasScreen; }
    QString groupChoice(const QString& group) const { return m_groupChoices.value(group); }

    // The text an entry shows in the current language.
    static QString entryText(const QString& labelKey, const QString& text);

public slots:
    void applyScreen(kelm::NavigationController::Screen s);
    void retranslate();

signals:
    void groupChoiceChanged(const QString& group, const QString& id);

private:
    struct Label
    {
        QString labelKey;
        QString text;
    };
    struct BuildState
    {
        ScreenMenus menus;
        QHash<QString, MenuSpec::Selection> selections;
    };

    void applyScreenValue(int s);
    void collectSpecs(const QVector<MenuSpec>& items);
    void createEntry(const MenuSpec& e, QMenu* parent, BuildState& st);
    QActionGroup* groupFor(const QString& group, BuildState& st);
    void separator(bool wanted, const QString& id, QMenu* parent, ScreenMenus& m);
    void hideScreenSet(const ScreenMenus& m);
    bool featureSatisfied(const QString& feature) const;
    bool isHidden(const QString& name) const;
    bool evaluate(const MenuSpec& e, const MenuSet& set, ScreenMenus& m);
    void setExtrasVisible(const ScreenMenus& m, const QString& id, bool visible);
    void applyGroupChoice(ScreenMenus& m, const QString& group, const QString& id);
    void showMenuBarAndResize();

    QPointer<MainWindow> m_owner;
    ModuleContext* m_context = nullptr;
    const MenuTable& m_table;
    int m_currentScreen = 0;
    bool m_hasScreen = false;
    bool m_built = false;
    bool m_allFeaturesEnabled = false;
    QSet<QString> m_enabledFeatures;
    QSet<QString> m_hiddenIds;
    QHash<int, ScreenMenus> m_screenMenus;
    QHash<QString, MenuSpec> m_specsById;
    QHash<QString, Label> m_labels;
    QHash<QString, std::function<void()>> m_commands;
    QHash<QString, bool> m_checkStates;
    QHash<QString, QString> m_groupChoices;
    QList<MenuDynamicItem> m_dynamicItems;
};

} // namespace kelm
