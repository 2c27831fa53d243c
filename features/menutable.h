#pragma once

#include "features/navigationcontroller.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVector>

namespace kelm {

// One entry of the menu description. A value type: copies are deep.
struct MenuSpec
{
    enum Kind { Action = 0, Check = 1, Radio = 2, Submenu = 3, Separator = 4, Choice = 5 };
    enum Dispatch { None = 0, GameEvent = 1, Command = 2 };
    enum Selection { Exclusive = 0, ExclusiveOptional = 1, Independent = 2 };

    QString id;
    QString labelKey;
    QString text;
    Kind kind = Action;
    QString parentId;
    QString group;
    QString feature;
    Dispatch dispatch = None;
    QString event;
    QJsonObject args;
    QString command;
    QString shortcut;
    bool checked = false;
    Selection selection = Exclusive;
    bool separatorBefore = false;
    bool separatorAfter = false;
    QVector<MenuSpec> children;

    bool isLeaf() const { return kind == Action || kind == Check || kind == Radio; }
};

// The entries of one screen's menu bar.
struct MenuSet
{
    QVector<MenuSpec> items;
    // The submenu that takes the menu items the game adds; empty for none.
    QString defaultMenuId;
};

// The menu bar of every screen, described as data.
class MenuTable
{
public:
    using Screen = NavigationController::Screen;

    // The process-wide built-in table, built on first use (thread-safe).
    static const MenuTable& build();
    // The built-in table made afresh (for measuring and comparing).
    static MenuTable makeBuiltin();

    // An empty set for a screen without one.
    MenuSet setFor(int screen) const { return m_sets.value(screen); }
    QList<int> screens() const { return m_sets.keys(); }
    // Normalises the items before they are stored.
    void insert(int screen, MenuSet set);

    static void normalize(QVector<MenuSpec>& items, const MenuSpec* parent = nullptr);

    static MenuSpec submenu(const QString& id, const QString& labelKey, const QVector<MenuSpec>& children,
                            const QString& feature = QString());
    static MenuSpec gameAction(const QString& id, const QString& labelKey, const QString& event,
                               const QString& feature = QString(), const QJsonObject& args = QJsonObject());
    static MenuSpec choice(const QString& id, const QString& labelKey, const QJsonObject& args, bool checked);
    static MenuSpec commandEntry(const QString& id, const QString& labelKey, const QString& command);
    static MenuSpec choiceGroup(const QString& id, const QString& event, const QVector<MenuSpec>& children);

private:
    QHash<int, MenuSet> m_sets;
};

} // namespace kelm
