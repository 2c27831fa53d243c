/*
 * Describes every screen's menu bar as data and builds the built-in table. Factory helpers make
 * MenuSpec values with a kind and a dispatch, and the anonymous helpers compose them into one
 * MenuSet for the portal screens and one for the game screens. insert passes each set through
 * normalize before storing it, so entries inside a choice group inherit the group's feature,
 * parent id, event or command and radio grouping. makeBuiltin fills the table per screen, and
 * build keeps one shared copy of it.
 */
#include "features/menutable.h"

#include "core/i18n.h"
#include "core/prefs.h"

namespace kelm {

// The kind is Submenu and the dispatch stays None, so the entry only holds children. normalize
// copies a feature down only from a choice group, never from a submenu.
MenuSpec MenuTable::submenu(const QString& id, const QString& labelKey, const QVector<MenuSpec>& children,
                            const QString& feature)
{
    MenuSpec s;
    s.id = id;
    s.labelKey = labelKey;
    s.kind = MenuSpec::Submenu;
    s.children = children;
    s.feature = feature;
    return s;
}

// The kind stays Action; triggering it is meant to send the named event with args to the game.
MenuSpec MenuTable::gameAction(const QString& id, const QString& labelKey, const QString& event,
                               const QString& feature, const QJsonObject& args)
{
    MenuSpec s;
    s.id = id;
    s.labelKey = labelKey;
    s.dispatch = MenuSpec::GameEvent;
    s.event = event;
    s.feature = feature;
    s.args = args;
    return s;
}

// A plain Check with args and no dispatch of its own; inside a choice group normalize gives it the
// group's event or command and usually turns it into a Radio.
MenuSpec MenuTable::choice(const QString& id, const QString& labelKey, const QJsonObject& args, bool checked)
{
    MenuSpec s;
    s.id = id;
    s.labelKey = labelKey;
    s.kind = MenuSpec::Check;
    s.args = args;
    s.checked = checked;
    return s;
}

// An Action whose dispatch is Command, carrying the command name to run.
MenuSpec MenuTable::commandEntry(const QString& id, const QString& labelKey, const QString& command)
{
    MenuSpec s;
    s.id = id;
    s.labelKey = labelKey;
    s.dispatch = MenuSpec::Command;
    s.command = command;
    return s;
}

// A Choice has no label key and is always created Exclusive; its event is what normalize hands to
// children that lack a dispatch.
MenuSpec MenuTable::choiceGroup(const QString& id, const QString& event, const QVector<MenuSpec>& children)
{
    MenuSpec s;
    s.id = id;
    s.kind = MenuSpec::Choice;
    s.selection = MenuSpec::Exclusive;
    s.event = event;
    s.children = children;
    return s;
}

// Walks the tree recursively. parent is non-null only when the enclosing entry is a Choice, so the
// choice rules apply to direct children of a choice group and nowhere else.
void MenuTable::normalize(QVector<MenuSpec>& items, const MenuSpec* parent)
{
    const bool inChoice = parent && parent->kind == MenuSpec::Choice;
    for (MenuSpec& e : items) {
        // Separators are left as they are, and their children are never visited.
        if (e.kind == MenuSpec::Separator)
            continue;
        if (inChoice) {
            // A child's own feature wins; only an empty one takes the group's.
            if (e.feature.isEmpty())
                e.feature = parent->feature;
            // Inside a choice the parent id is always overwritten with the group's id, even if one
            // was set.
            e.parentId = parent->id;
            // Only entries without their own dispatch are filled in, and the event wins over the
            // command when the group has both. Example: quality.low has no dispatch, so it becomes
            // a GameEvent with event setGameQuality and keeps its args.
            if (e.dispatch == MenuSpec::None && e.kind != MenuSpec::Submenu && e.kind != MenuSpec::Choice) {
                if (!parent->event.isEmpty()) {
                    e.event = parent->event;
                    e.dispatch = MenuSpec::GameEvent;
                } else if (!parent->command.isEmpty()) {
                    e.command = parent->command;
                    e.dispatch = MenuSpec::Command;
                }
            }
            // Exclusive and ExclusiveOptional both turn checks into radios grouped under the
            // group's id; a group the entry already names is kept.
            if (parent->selection != MenuSpec::Independent) {
                if (e.kind == MenuSpec::Check)
                    e.kind = MenuSpec::Radio;
                if ((e.kind == MenuSpec::Check || e.kind == MenuSpec::Radio) && e.group.isEmpty())
                    e.group = parent->id;
            } else {
                // Independent groups do the opposite: radios become checks and any group is
                // dropped, so each entry toggles alone.
                if (e.kind == MenuSpec::Radio)
                    e.kind = MenuSpec::Check;
                e.group.clear();
            }
        } else if (e.parentId.isEmpty() && !e.group.isEmpty()) {
            // Outside a choice group, an entry that names a group but no parent is filed under
            // that group's id.
            e.parentId = e.group;
        }
        // Only a Choice passes itself down; a Submenu's children restart with no parent. Example:
        // gameSize.menu's child choice gameSize is normalised with no parent, and its checks then
        // become radios in group gameSize.
        normalize(e.children, e.kind == MenuSpec::Choice ? &e : nullptr);
    }
}

void MenuTable::insert(int screen, MenuSet set)
{
    // Normalising here means every stored set has already been through the rules; QHash::insert
    // replaces any set the screen already had.
    normalize(set.items);
    m_sets.insert(screen, std::move(set));
}

namespace {

// A checkable entry that still dispatches as a Command, so inside a choice group it keeps its own
// command instead of taking the group's event.
MenuSpec checkCommand(const QString& id, const QString& labelKey, const QString& command, bool checked)
{
    MenuSpec s = MenuTable::commandEntry(id, labelKey, command);
    s.kind = MenuSpec::Check;
    s.checked = checked;
    return s;
}

// One entry per percent from the preferences. The id and the command are the same string, and all
// entries share one label key while text holds the number. A percent of 150 would give id
// gameSize.150 and text 150; only 100 starts checked.
MenuSpec gameSizeMenu()
{
    QVector<MenuSpec> sizes;
    for (int p : prefs::gameSizePercents()) {
        const QString id = QStringLiteral("gameSize.%1").arg(p);
        MenuSpec s = checkCommand(id, QStringLiteral("menu.gameSize.percent"), id, p == 100);
        s.text = QString::number(p);
        sizes << s;
    }
    // The choice group has an empty event, so each size keeps its own command rather than being
    // given one.
    return MenuTable::submenu(QStringLiteral("gameSize.menu"), QStringLiteral("menu.gameSize"),
                              {MenuTable::choiceGroup(QStringLiteral("gameSize"), QString(), sizes)});
}

// Two commands in one exclusive group; the ActiveX entry starts checked.
MenuSpec flashModeMenu()
{
    return MenuTable::submenu(
        QStringLiteral("flashMode.menu"), QStringLiteral("menu.flashMode"),
        {MenuTable::choiceGroup(
            QStringLiteral("flashMode"), QString(),
            {checkCommand(QStringLiteral("flashMode.npapi"), QStringLiteral("menu.flashMode.npapi"),
                          QStringLiteral("flashModeNpapi"), false),
             checkCommand(QStringLiteral("flashMode.activex"), QStringLiteral("menu.flashMode.activex"),
                          QStringLiteral("flashModeActiveX"), true)})});
}

MenuSpec languageMenu()
{
    // One entry per known language, with id and command both lang.<code> and a label key per code;
    // only the entry with code vi starts checked.
    QVector<MenuSpec> langs;
    for (const i18n::Language& l : i18n::languages())
        langs << checkCommand(QStringLiteral("lang.%1").arg(l.code),
                              QStringLiteral("lang.name.%1").arg(l.code),
                              QStringLiteral("lang.%1").arg(l.code), l.code == QLatin1String("vi"));
    return MenuTable::submenu(QStringLiteral("language.menu"), QStringLiteral("menu.language"),
                              {MenuTable::choiceGroup(QStringLiteral("language"), QString(), langs)});
}

MenuSpec cmd(const char* id, const char* labelKey, const char* command)
{
    return MenuTable::commandEntry(QLatin1String(id), QLatin1String(labelKey), QLatin1String(command));
}

// Items go onto the bar in the order they are appended; withAutoClone puts ui.autoClone between
// ui.bossConfig and the flash-mode menu.
MenuSet portalSet(bool withAutoClone)
{
    MenuSet set;
    set.items << gameSizeMenu() << cmd("home", "menu.home", "home")
              << cmd("ui.cloudManager", "menu.cloudManager", "cloudManager")
              << cmd("ui.bossConfig", "menu.bossConfig", "bossConfig");
    if (withAutoClone)
        set.items << cmd("ui.autoClone", "menu.autoClone", "autoClone");
    set.items << flashModeMenu() << cmd("clearCache", "menu.clearCache", "clearCache")
              << cmd("update", "menu.update", "update") << languageMenu();
    return set;
}

// A checkable game option; args carry the values that are sent with the group's event.
MenuSpec option(const char* id, const char* labelKey, const QJsonObject& args, bool checked = false)
{
    return MenuTable::choice(QLatin1String(id), QLatin1String(labelKey), args, checked);
}

// Inside a choice group it becomes a radio of that group, but dispatches its own command rather
// than the group's event.
MenuSpec customOption(const char* id, const char* labelKey, const char* command)
{
    return checkCommand(QLatin1String(id), QLatin1String(labelKey), QLatin1String(command), false);
}

MenuSet gameSet()
{
    MenuSpec screenshot = cmd("screenshot", "menu.screenshot", "screenshot");
    // Kept as text; the controller matches shortcuts in leaf order.
    screenshot.shortcut = QStringLiteral("Ctrl+S");

    // Each quality option carries a value of 0, 1 or 2 in args, and normalize makes each one send
    // setGameQuality; low starts checked.
    const MenuSpec display = MenuTable::submenu(
        QStringLiteral("giaodien"), QStringLiteral("menu.display"),
        {MenuTable::choiceGroup(QStringLiteral("quality"), QStringLiteral("setGameQuality"),
                                {option("quality.low", "menu.quality.low", {{"value", 0}}, true),
                                 option("quality.medium", "menu.quality.medium", {{"value", 1}}),
                                 option("quality.high", "menu.quality.high", {{"value", 2}})})});
    // The feature widenturntime is set on the submenu only; the inner choice group has none, so
    // its options inherit an empty feature.
    const MenuSpec turnTime = MenuTable::submenu(
        QStringLiteral("utils.turntime"), QStringLiteral("menu.turnTime"),
        {MenuTable::choiceGroup(
            QStringLiteral("turntime"), QStringLiteral("widenTurnTimeExecute"),
            {option("turntime.off", "menu.turnTime.off", {{"enable", false}}),
             option("turntime.max", "menu.turnTime.max", {{"enable", true}, {"time", 31}}, true),
             customOption("turntime.custom", "menu.turnTime.custom", "turnTimeCustom")})},
        QStringLiteral("widenturntime"));
    const MenuSpec utils =
        MenuTable::submenu(QStringLiteral("utils"), QStringLiteral("menu.utils"), {screenshot, turnTime});
    const MenuSpec cheatSpeed = MenuTable::submenu(
        QStringLiteral("cheatspeed.menu"), QStringLiteral("menu.cheatSpeed"),
        {MenuTable::choiceGroup(QStringLiteral("cheatspeed"), QStringLiteral("cheatSpeedApply"),
                                {option("speed.default", "menu.speed.default", {{"speed", 1}}, true),
                                 option("speed.optimal", "menu.speed.optimal", {{"speed", 1.7}}),
                                 option("speed.max", "menu.speed.max", {{"speed", 10}}),
                                 customOption("speed.custom", "menu.speed.custom", "cheatSpeedCustom")})},
        QStringLiteral("cheatspeed"));

    MenuSet set;
    set.items << display << cmd("changeServer", "menu.changeServer", "changeServer") << utils << cheatSpeed
              << MenuTable::gameAction(QStringLiteral("openMagicBag"), QStringLiteral("menu.openMagicBag"),
                                       QStringLiteral("openMagicBag"), QStringLiteral("cleanbag"))
              << MenuTable::gameAction(QStringLiteral("cleanMail"), QStringLiteral("menu.cleanMail"),
                                       QStringLiteral("readAllMails"), QStringLiteral("cleanmail"))
              << MenuTable::gameAction(QStringLiteral("cleanBag"), QStringLiteral("menu.cleanBag"),
                                       QStringLiteral("startCleanBag"), QStringLiteral("cleanbag"))
              << MenuTable::gameAction(QStringLiteral("openSettingBoard"),
                                       QStringLiteral("menu.openSettingBoard"),
                                       QStringLiteral("openSettingBoard"))
              << cmd("clearCache", "menu.clearCache", "clearCache");
    // The utils submenu receives the menu items the game adds at run time.
    set.defaultMenuId = QStringLiteral("utils");
    return set;
}

} // namespace

// Home gets the portal bar with the auto-clone entry, ZingLogin, ServerList and Cloud get it
// without, and Game and GameAx share the game bar; each insert normalises its own fresh copy.
MenuTable MenuTable::makeBuiltin()
{
    MenuTable t;
    t.insert(NavigationController::Home, portalSet(true));
    for (Screen s :
         {NavigationController::ZingLogin, NavigationController::ServerList, NavigationController::Cloud})
        t.insert(s, portalSet(false));
    for (Screen s : {NavigationController::Game, NavigationController::GameAx})
        t.insert(s, gameSet());
    return t;
}

const MenuTable& MenuTable::build()
{
    // A function-local static: built once, safely, on first use.
    static const MenuTable table = makeBuiltin();
    return table;
}

} // namespace kelm
