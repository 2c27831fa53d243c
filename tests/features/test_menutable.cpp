/*
 * Checks the menu table that maps each navigation screen number to a set of menu entries. It
 * covers the top-level order and default menu per screen, the fields of chosen built entries, and
 * how Choice and Independent selection rewrite children. It also checks that each set handed out
 * is a separate copy. Every test reads entries through setFor, on the shared table from build, a
 * fresh one from makeBuiltin, or a hand-made table filled with insert. Nested entries are found
 * with a depth-first search by id.
 */
#include "features/menutable.h"

#include <QJsonDocument>
#include <QtTest>

using kelm::MenuSet;
using kelm::MenuSpec;
using kelm::MenuTable;
using kelm::NavigationController;

namespace {

// Tests an entry before its children and returns the first match in item order, so with duplicate
// ids the earliest pre-order hit wins; returns nullptr when nothing at any depth matches. The
// pointer refers into the vector passed in, so it is only usable while that set lives.
const MenuSpec* findEntry(const QVector<MenuSpec>& items, const QString& id)
{
    for (const MenuSpec& e : items) {
        if (e.id == id)
            return &e;
        if (const MenuSpec* c = findEntry(e.children, id))
            return c;
    }
    return nullptr;
}

// Collects first-level ids in order and ignores children, so the screen rows check order and
// presence at the top only, not nesting.
QStringList topIds(const MenuSet& set)
{
    QStringList ids;
    for (const MenuSpec& e : set.items)
        ids << e.id;
    return ids;
}

// Text that is not a JSON object yields an empty QJsonObject, which would then compare equal to an
// entry with no args.
QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(text).object();
}

} // namespace

class TestMenuTable : public QObject
{
    Q_OBJECT
private slots:
    // The home list is the portal list with ui.autoClone put at index 4, just before
    // flashMode.menu. The game list gets changeServer at 1 and utils at 2, so it begins giaodien,
    // changeServer, utils, cheatspeed.menu. Screens 0 and 99 have no set and must give no items
    // and an empty default menu.
    void screensAndTopLevel_data()
    {
        QTest::addColumn<int>("screen");
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QString>("defaultMenu");
        const QStringList portal = {"gameSize.menu",  "home",       "ui.cloudManager", "ui.bossConfig",
                                    "flashMode.menu", "clearCache", "update",          "language.menu"};
        QStringList home = portal;
        home.insert(4, "ui.autoClone");
        const QStringList game = {"giaodien", "cheatspeed.menu",  "openMagicBag", "cleanMail",
                                  "cleanBag", "openSettingBoard", "clearCache"};
        QStringList gameIds = game;
        gameIds.insert(1, "changeServer");
        gameIds.insert(2, "utils");
        QTest::newRow("Home") << int(NavigationController::Home) << home << "";
        QTest::newRow("ZingLogin") << int(NavigationController::ZingLogin) << portal << "";
        QTest::newRow("ServerList") << int(NavigationController::ServerList) << portal << "";
        QTest::newRow("Cloud") << int(NavigationController::Cloud) << portal << "";
        // Only the two game screens name a default menu, and both expect the same ids.
        QTest::newRow("Game") << int(NavigationController::Game) << gameIds << "utils";
        QTest::newRow("GameAx") << int(NavigationController::GameAx) << gameIds << "utils";
        QTest::newRow("none") << 0 << QStringList() << "";
        QTest::newRow("unknown") << 99 << QStringList() << "";
    }
    void screensAndTopLevel()
    {
        QFETCH(int, screen);
        QFETCH(QStringList, ids);
        QFETCH(QString, defaultMenu);
        // build is called on every row; details shows it returns one shared object, so all rows
        // read the same table.
        const MenuSet set = MenuTable::build().setFor(screen);
        QCOMPARE(topIds(set), ids);
        QCOMPARE(set.defaultMenuId, defaultMenu);
    }

    // Each row names the screen to build, an entry id found at any depth, and every field expected
    // after the table fills in group, parent and dispatch. target is the command for Command rows
    // and the event for all others, matching the pick in builtEntries.
    void builtEntries_data()
    {
        QTest::addColumn<int>("screen");
        QTest::addColumn<QString>("id");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("parentId");
        QTest::addColumn<int>("dispatch");
        QTest::addColumn<QString>("target"); // event or command
        QTest::addColumn<QJsonObject>("args");
        QTest::addColumn<QString>("feature");
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QString>("labelKey");

        const int G = NavigationController::Game;
        const int H = NavigationController::Home;
        // Entries in one group can dispatch differently: optimal and default send cheatSpeedApply
        // with their own speed, while custom runs a command with no args. Only default starts
        // checked.
        QTest::newRow("speed.optimal") << G << "speed.optimal" << int(MenuSpec::Radio) << "cheatspeed"
                                       << "cheatspeed" << int(MenuSpec::GameEvent) << "cheatSpeedApply"
                                       << json(R"({"speed":1.7})") << "" << false << "menu.speed.optimal";
        QTest::newRow("speed.custom") << G << "speed.custom" << int(MenuSpec::Radio) << "cheatspeed"
                                      << "cheatspeed" << int(MenuSpec::Command) << "cheatSpeedCustom"
                                      << QJsonObject() << "" << false << "menu.speed.custom";
        QTest::newRow("speed.default") << G << "speed.default" << int(MenuSpec::Radio) << "cheatspeed"
                                       << "cheatspeed" << int(MenuSpec::GameEvent) << "cheatSpeedApply"
                                       << json(R"({"speed":1})") << "" << true << "menu.speed.default";
        QTest::newRow("turntime.max")
            << G << "turntime.max" << int(MenuSpec::Radio) << "turntime"
            << "turntime" << int(MenuSpec::GameEvent) << "widenTurnTimeExecute"
            << json(R"({"enable":true,"time":31})") << "" << true << "menu.turnTime.max";
        QTest::newRow("turntime.custom") << G << "turntime.custom" << int(MenuSpec::Radio) << "turntime"
                                         << "turntime" << int(MenuSpec::Command) << "turnTimeCustom"
                                         << QJsonObject() << "" << false << "menu.turnTime.custom";
        QTest::newRow("quality.low") << G << "quality.low" << int(MenuSpec::Radio) << "quality"
                                     << "quality" << int(MenuSpec::GameEvent) << "setGameQuality"
                                     << json(R"({"value":0})") << "" << true << "menu.quality.low";
        // A Submenu passes nothing on to its children.
        QTest::newRow("utils.turntime") << G << "utils.turntime" << int(MenuSpec::Submenu) << ""
                                        << "" << int(MenuSpec::None) << "" << QJsonObject() << "widenturntime"
                                        << false << "menu.turnTime";
        // screenshot is the single entry allowed a shortcut, as builtEntries enforces.
        QTest::newRow("screenshot") << G << "screenshot" << int(MenuSpec::Action) << ""
                                    << "" << int(MenuSpec::Command) << "screenshot" << QJsonObject() << ""
                                    << false << "menu.screenshot";
        QTest::newRow("cleanMail") << G << "cleanMail" << int(MenuSpec::Action) << ""
                                   << "" << int(MenuSpec::GameEvent) << "readAllMails" << QJsonObject()
                                   << "cleanmail" << false << "menu.cleanMail";
        QTest::newRow("openMagicBag") << G << "openMagicBag" << int(MenuSpec::Action) << ""
                                      << "" << int(MenuSpec::GameEvent) << "openMagicBag" << QJsonObject()
                                      << "cleanbag" << false << "menu.openMagicBag";
        // Both game-size rows share the label key menu.gameSize.percent; the percent text itself
        // is checked in details. Language rows instead use one label key per language.
        QTest::newRow("gameSize.100") << H << "gameSize.100" << int(MenuSpec::Radio) << "gameSize"
                                      << "gameSize" << int(MenuSpec::Command) << "gameSize.100"
                                      << QJsonObject() << "" << true << "menu.gameSize.percent";
        QTest::newRow("gameSize.75") << H << "gameSize.75" << int(MenuSpec::Radio) << "gameSize"
                                     << "gameSize" << int(MenuSpec::Command) << "gameSize.75" << QJsonObject()
                                     << "" << false << "menu.gameSize.percent";
        QTest::newRow("flashMode.activex") << H << "flashMode.activex" << int(MenuSpec::Radio) << "flashMode"
                                           << "flashMode" << int(MenuSpec::Command) << "flashModeActiveX"
                                           << QJsonObject() << "" << true << "menu.flashMode.activex";
        QTest::newRow("lang.en") << H << "lang.en" << int(MenuSpec::Radio) << "language"
                                 << "language" << int(MenuSpec::Command) << "lang.en" << QJsonObject() << ""
                                 << false << "lang.name.en";
        QTest::newRow("lang.vi") << H << "lang.vi" << int(MenuSpec::Radio) << "language"
                                 << "language" << int(MenuSpec::Command) << "lang.vi" << QJsonObject() << ""
                                 << true << "lang.name.vi";
        QTest::newRow("ui.autoClone") << H << "ui.autoClone" << int(MenuSpec::Action) << ""
                                      << "" << int(MenuSpec::Command) << "autoClone" << QJsonObject() << ""
                                      << false << "menu.autoClone";
    }
    void builtEntries()
    {
        QFETCH(int, screen);
        QFETCH(QString, id);
        QFETCH(int, kind);
        QFETCH(QString, group);
        QFETCH(QString, parentId);
        QFETCH(int, dispatch);
        QFETCH(QString, target);
        QFETCH(QJsonObject, args);
        QFETCH(QString, feature);
        QFETCH(bool, checked);
        QFETCH(QString, labelKey);
        const MenuSet set = MenuTable::build().setFor(screen);
        const MenuSpec* e = findEntry(set.items, id);
        QVERIFY(e);
        QCOMPARE(int(e->kind), kind);
        QCOMPARE(e->group, group);
        QCOMPARE(e->parentId, parentId);
        QCOMPARE(int(e->dispatch), dispatch);
        // Command entries are compared by command and every other dispatch by event, so a row with
        // dispatch None expects an empty event.
        QCOMPARE(dispatch == MenuSpec::Command ? e->command : e->event, target);
        QCOMPARE(e->args, args);
        QCOMPARE(e->feature, feature);
        QCOMPARE(e->checked, checked);
        QCOMPARE(e->labelKey, labelKey);
        // Any entry other than screenshot that carries a shortcut fails here.
        QVERIFY(e->shortcut.isEmpty() || id == "screenshot");
        // Numbers stay JSON numbers (doubles), never text.
        for (const QJsonValue& v : e->args)
            QVERIFY(v.isDouble() || v.isBool());
    }

    void details()
    {
        const MenuTable& t = MenuTable::build();
        // Comparing addresses proves build hands back the same instance on each call.
        QCOMPARE(&t, &MenuTable::build());
        const MenuSet game = t.setFor(NavigationController::Game);
        QCOMPARE(findEntry(game.items, "screenshot")->shortcut, QStringLiteral("Ctrl+S"));
        // Reads the speed back as a double and expects exactly 1.7.
        QCOMPARE(findEntry(game.items, "speed.optimal")->args.value("speed").toDouble(), 1.7);
        // Children of a feature-gated submenu keep an empty feature and parent.
        const MenuSpec* turn = findEntry(game.items, "utils.turntime");
        QCOMPARE(turn->children.size(), 1);
        QCOMPARE(turn->children[0].kind, MenuSpec::Choice);
        QVERIFY(turn->children[0].feature.isEmpty());
        QVERIFY(turn->children[0].parentId.isEmpty());
        // One game-size entry per allowed percent, in order, with its text.
        const MenuSpec* sizes = findEntry(t.setFor(NavigationController::Cloud).items, "gameSize");
        QStringList ids;
        for (const MenuSpec& c : sizes->children) {
            ids << c.id;
            // mid(9) drops the nine-character prefix "gameSize.", so gameSize.125 must have the
            // text "125".
            QCOMPARE(c.text, c.id.mid(9));
        }
        QCOMPARE(ids, QStringList({"gameSize.60", "gameSize.75", "gameSize.100", "gameSize.125",
                                   "gameSize.150", "gameSize.175", "gameSize.200"}));
        // No built-in Choice has a label.
        QVERIFY(sizes->labelKey.isEmpty());
    }

    // Builds a table by hand for screen 1: an Independent Choice "opts" with event ev holds choice
    // "a" and a Radio "b" in group g, added directly. A loose entry "c" in group g2 sits at top
    // level beside submenu "m".
    void independentChoiceKeepsChecks()
    {
        MenuSpec indep = MenuTable::choiceGroup("opts", "ev", {MenuTable::choice("a", "k.a", {}, true)});
        indep.selection = MenuSpec::Independent;
        MenuSpec radio;
        radio.id = "b";
        radio.kind = MenuSpec::Radio;
        radio.group = "g";
        indep.children << radio;
        MenuSpec loose;
        loose.id = "c";
        loose.group = "g2";
        MenuTable t;
        t.insert(1, MenuSet{{MenuTable::submenu("m", "k.m", {indep}), loose}, QString()});
        const MenuSet set = t.setFor(1);
        const MenuSpec* a = findEntry(set.items, "a");
        const MenuSpec* b = findEntry(set.items, "b");
        // Independent selection makes both children Check entries with no group, whatever kind
        // they had before. Child a still takes the Choice's event as a GameEvent and the Choice id
        // as its parent.
        QCOMPARE(a->kind, MenuSpec::Check);
        QVERIFY(a->group.isEmpty());
        QCOMPARE(a->dispatch, MenuSpec::GameEvent);
        QCOMPARE(a->event, QStringLiteral("ev"));
        QCOMPARE(a->parentId, QStringLiteral("opts"));
        QCOMPARE(b->kind, MenuSpec::Check);
        QVERIFY(b->group.isEmpty());
        // Outside a Choice a grouped entry takes its group as parent.
        QCOMPARE(findEntry(set.items, "c")->parentId, QStringLiteral("g2"));
    }

    void setsAreSeparateCopies()
    {
        // Uses a table from makeBuiltin so that insert below cannot alter the shared one from
        // build.
        MenuTable t = MenuTable::makeBuiltin();
        MenuSet copy = t.setFor(NavigationController::Game);
        copy.items[0].id = "changed";
        copy.items[0].children.clear();
        // Renaming the copy's first item and clearing its children leave the table's Game set
        // unchanged, so setFor returns a deep copy.
        QCOMPARE(t.setFor(NavigationController::Game).items[0].id, QStringLiteral("giaodien"));
        QCOMPARE(t.setFor(NavigationController::Game).items[0].children.size(), 1);
        t.insert(NavigationController::Game, copy);
        // Replacing the Game set does not change GameAx, so the two screens hold separate sets
        // even though their contents match.
        QCOMPARE(t.setFor(NavigationController::GameAx).items[0].id, QStringLiteral("giaodien"));
        // The shared table from build is untouched by changes to a makeBuiltin table.
        QCOMPARE(MenuTable::build().setFor(NavigationController::Game).items[0].id,
                 QStringLiteral("giaodien"));
    }
};

QTEST_MAIN(TestMenuTable)
#include "test_menutable.moc"
