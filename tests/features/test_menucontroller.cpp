#include "../support/flashpluginstandin.h"
#include "../support/moviestandin.h"
#include "../support/testutil.h"
#include "bridge/gamechannel.h"
#include "core/eventbus.h"
#include "core/i18n.h"
#include "core/module.h"
#include "features/menucontroller.h"
#include "game/mainwindow.h"

#include <QAction>
#include <QActionGroup>
#include <QJsonDocument>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>
#include <QtTest>

using kelm::MenuController;
using kelm::MenuSet;
using kelm::MenuSpec;
using kelm::MenuTable;
using Nav = kelm::NavigationController;

namespace {

// One event decoded from the movie's record: its name and its data object.
struct Sent
{
    QString event;
    QJsonObject data;
};

// The built-in table on a real main window, with every command recorded and
// a game page whose movie records the events it gets.
struct Fixture
{
    // All features are enabled by default; tests that need gating turn them off afterwards.
    explicit Fixture(const MenuTable& table = MenuTable::build()) : menus(&window, &context, table)
    {
        menus.build();
        menus.setAllFeaturesEnabled(true);
        menus.refreshVisibility();
    }
    // Loads a page holding the movie and binds the game channel to it.
    bool attachGame()
    {
        // Plugins must be enabled, or the embed element never asks the factory for the movie.
        page.settings()->setAttribute(QWebSettings::PluginsEnabled, true);
        auto* plugin = new kelmtest::FlashPluginStandIn(page.networkAccessManager(), &page);
        // The movie is created by the page, so it is tracked through a QPointer, which becomes
        // null if the page deletes it.
        plugin->setMovieMaker([this] {
            movie = new kelmtest::MovieStandIn;
            return movie.data();
        });
        page.setPluginFactory(plugin);
        page.mainFrame()->setHtml("<html><body><embed src='/Loading.swf' "
                                  "type='application/x-shockwave-flash'></body></html>",
                                  QUrl("http://127.0.0.1:9/"));
        // Returns false if the embed produced no movie within 10 seconds.
        if (!QTest::qWaitFor([this] { return !movie.isNull(); }, 10000))
            return false;
        channel.bindFrame(page.mainFrame());
        // Commands that send game events reach the channel through the context, so clearing this
        // field later cuts them off.
        context.gameChannel = &channel;
        return true;
    }
    QList<Sent> sent() const
    {
        QList<Sent> out;
        if (movie)
            for (const QString& e : movie->events) {
                // Each recorded event is a JSON text holding an "event" name and a "data" object.
                const QJsonObject o = QJsonDocument::fromJson(e.toUtf8()).object();
                out << Sent{o.value("event").toString(), o.value("data").toObject()};
            }
        return out;
    }
    void recordCommands(const QStringList& names)
    {
        // Each name gets a handler that appends that name, so the order of dispatch shows in
        // commands.
        for (const QString& n : names)
            menus.registerCommand(n, [this, n]() { commands << n; });
    }
    QAction* action(Nav::Screen s, const QString& id) const
    {
        return menus.screenMenus(s)->actions.value(id);
    }
    QMenu* menu(Nav::Screen s, const QString& id) const { return menus.screenMenus(s)->menus.value(id); }
    QStringList barIds() const
    {
        QStringList ids;
        for (QAction* a : window.menuBar()->actions())
            ids << (a->menu() ? a->menu()->objectName() : a->objectName());
        return ids;
    }

    // The window and context are declared before menus, so they exist when the initializer list
    // passes them in.
    kelm::MainWindow window;
    kelm::ModuleContext context;
    MenuController menus;
    kelm::EventBus bus;
    // The channel is declared after the bus so the bus exists when the channel is given it.
    kelm::GameChannel channel{&bus};
    QWebPage page;
    QPointer<kelmtest::MovieStandIn> movie;
    QStringList commands;
};

} // namespace

class TestMenuController : public QObject
{
    Q_OBJECT
private slots:
    void init() { kelm::i18n::setLanguage("vi"); }

    void buildLeavesBarEmptyUntilFirstScreen()
    {
        Fixture f;
        QVERIFY(f.window.menuBar()->actions().isEmpty());
        QVERIFY(f.window.menuBar()->isHidden());
        // Zero means no screen has been applied yet.
        QCOMPARE(f.menus.currentScreen(), 0);
        // Every screen's set exists and is hidden.
        for (Nav::Screen s :
             {Nav::Home, Nav::Game, Nav::ZingLogin, Nav::ServerList, Nav::Cloud, Nav::GameAx}) {
            const MenuController::ScreenMenus* m = f.menus.screenMenus(s);
            QVERIFY(m);
            for (QAction* a : m->topLevel)
                QVERIFY(!a->isVisible());
        }
        // Copies are separate objects parented into the window.
        QVERIFY(f.action(Nav::Game, "screenshot") != f.action(Nav::GameAx, "screenshot"));
        QCOMPARE(f.menu(Nav::Game, "utils")->parent(), &f.window);
        QCOMPARE(f.action(Nav::Game, "screenshot")->parent(), f.menu(Nav::Game, "utils"));
        // Each copy's actions are application-wide shortcuts, so keys work whatever widget has
        // focus.
        QCOMPARE(f.action(Nav::Game, "screenshot")->shortcutContext(), Qt::ApplicationShortcut);
    }

    void visibilityPerScreen_data()
    {
        QTest::addColumn<int>("screen");
        QTest::addColumn<QStringList>("bar");
        QTest::addColumn<QString>("menuTitle"); // of the first top-level menu
        // Each expected bar lists the top-level ids in table order; Home differs from ServerList
        // only by ui.autoClone.
        QTest::newRow("Home") << int(Nav::Home)
                              << QStringList{"gameSize.menu", "home",         "ui.cloudManager",
                                             "ui.bossConfig", "ui.autoClone", "flashMode.menu",
                                             "clearCache",    "update",       "language.menu"}
                              << QString::fromUtf8("Kích thước Game");
        QTest::newRow("ServerList") << int(Nav::ServerList)
                                    << QStringList{"gameSize.menu", "home",           "ui.cloudManager",
                                                   "ui.bossConfig", "flashMode.menu", "clearCache",
                                                   "update",        "language.menu"}
                                    << QString::fromUtf8("Kích thước Game");
        QTest::newRow("GameAx") << int(Nav::GameAx)
                                << QStringList{"giaodien",        "changeServer",     "utils",
                                               "cheatspeed.menu", "openMagicBag",     "cleanMail",
                                               "cleanBag",        "openSettingBoard", "clearCache"}
                                << QString::fromUtf8("Giao diện");
    }
    void visibilityPerScreen()
    {
        QFETCH(int, screen);
        QFETCH(QStringList, bar);
        QFETCH(QString, menuTitle);
        Fixture f;
        f.menus.applyScreen(Nav::Screen(screen));
        QCOMPARE(f.barIds(), bar);
        QVERIFY(!f.window.menuBar()->isHidden());
        for (QAction* a : f.window.menuBar()->actions())
            QVERIFY2(a->isVisible(), qPrintable(a->text()));
        // The first title confirms that the bar shows this screen's translated copy.
        QCOMPARE(f.window.menuBar()->actions().first()->text(), menuTitle);
        // The other screens stay hidden.
        for (Nav::Screen s : {Nav::Home, Nav::Game}) {
            // Only Home and Game are checked for staying hidden, skipping whichever of them is the
            // applied screen.
            if (s == screen)
                continue;
            for (QAction* a : f.menus.screenMenus(s)->actions)
                QVERIFY(!a->isVisible());
        }
    }

    void featureKeysGateEntries()
    {
        MenuController::ScreenMenus const* m = nullptr;
        Fixture f;
        f.menus.setAllFeaturesEnabled(false);
        f.menus.applyScreen(Nav::Game);
        m = f.menus.screenMenus(Nav::Game);
        QVERIFY(!m->menus.value("utils.turntime")->menuAction()->isVisible());
        QVERIFY(!m->menus.value("cheatspeed.menu")->menuAction()->isVisible());
        QVERIFY(!m->actions.value("openMagicBag")->isVisible());
        // openSettingBoard has no feature key, so it stays visible with all features off.
        QVERIFY(m->actions.value("openSettingBoard")->isVisible());
        QVERIFY(m->menus.value("utils")->menuAction()->isVisible()); // screenshot has no key
        // Applying the screen already applied refreshes nothing.
        f.menus.setAllFeaturesEnabled(true);
        // Game is already applied, so this call returns early and the newly enabled features do
        // not show until a different screen is applied.
        f.menus.applyScreen(Nav::Game);
        QVERIFY(!m->actions.value("openMagicBag")->isVisible());
        f.menus.applyScreen(Nav::GameAx);
        QVERIFY(f.action(Nav::GameAx, "openMagicBag")->isVisible());
        QVERIFY(f.menu(Nav::GameAx, "utils.turntime")->menuAction()->isVisible());
    }

    void groupChoiceFollowsScreens()
    {
        Fixture f;
        f.recordCommands({"flashModeNpapi", "flashModeActiveX"});
        QSignalSpy choices(&f.menus, &MenuController::groupChoiceChanged);
        f.menus.applyScreen(Nav::Home);
        QVERIFY(f.action(Nav::Home, "flashMode.activex")->isChecked());
        f.action(Nav::Home, "flashMode.npapi")->trigger();
        QCOMPARE(f.commands, QStringList{"flashModeNpapi"});
        QCOMPARE(choices.size(), 1);
        // The signal carries the group name and the id of the chosen entry.
        QCOMPARE(choices[0], QVariantList({"flashMode", "flashMode.npapi"}));
        // The other copies are untouched until their screen is shown.
        QVERIFY(f.action(Nav::ServerList, "flashMode.activex")->isChecked());
        f.menus.applyScreen(Nav::ServerList);
        QVERIFY(f.action(Nav::ServerList, "flashMode.npapi")->isChecked());
        QVERIFY(!f.action(Nav::ServerList, "flashMode.activex")->isChecked());
        QCOMPARE(f.commands.size(), 1); // restoring dispatches nothing

        // A choice made in code reaches every copy at once, without a dispatch.
        f.menus.setGroupChoice("gameSize", "gameSize.150");
        for (Nav::Screen s : {Nav::Home, Nav::Cloud, Nav::ZingLogin}) {
            QVERIFY(f.action(s, "gameSize.150")->isChecked());
            QVERIFY(!f.action(s, "gameSize.100")->isChecked());
        }
        QCOMPARE(f.menus.groupChoice("gameSize"), QStringLiteral("gameSize.150"));
        QCOMPARE(f.commands.size(), 1);
        QCOMPARE(choices.size(), 1);
        // Empty arguments are ignored.
        f.menus.setGroupChoice("gameSize", "");
        QVERIFY(f.action(Nav::Home, "gameSize.150")->isChecked());
    }

    void checkedRadioStaysChecked()
    {
        Fixture f;
        QSignalSpy choices(&f.menus, &MenuController::groupChoiceChanged);
        f.menus.applyScreen(Nav::Game);
        QAction* low = f.action(Nav::Game, "quality.low");
        // "quality.low" is the choice selected when the table is built.
        QVERIFY(low->isChecked());
        low->trigger();
        // Triggering the checked radio again leaves it checked and still reports the choice once.
        QVERIFY(low->isChecked());
        QCOMPARE(choices.size(), 1);
        QCOMPARE(choices[0], QVariantList({"quality", "quality.low"}));
    }

    void gameEvents_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("event");
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("turntime.max")
            << "turntime.max"
            << "widenTurnTimeExecute" << QByteArray(R"({"enable":true,"time":31,"checked":true})");
        QTest::newRow("turntime.off")
            << "turntime.off"
            << "widenTurnTimeExecute" << QByteArray(R"({"enable":false,"checked":true})");
        QTest::newRow("quality.medium") << "quality.medium"
                                        << "setGameQuality" << QByteArray(R"({"value":1,"checked":true})");
        QTest::newRow("speed.optimal") << "speed.optimal"
                                       << "cheatSpeedApply" << QByteArray(R"({"speed":1.7,"checked":true})");
        QTest::newRow("openMagicBag") << "openMagicBag"
                                      << "openMagicBag" << QByteArray("{}");
        QTest::newRow("cleanMail") << "cleanMail"
                                   << "readAllMails" << QByteArray("{}");
    }
    void gameEvents()
    {
        QFETCH(QString, id);
        QFETCH(QString, event);
        QFETCH(QByteArray, data);
        Fixture f;
        QVERIFY(f.attachGame());
        f.menus.applyScreen(Nav::GameAx);
        f.action(Nav::GameAx, id)->trigger();
        QCOMPARE(f.sent().size(), 1);
        QCOMPARE(f.sent()[0].event, event);
        QCOMPARE(f.sent()[0].data, QJsonDocument::fromJson(data).object());
        // Without a channel the event is dropped quietly.
        f.context.gameChannel = nullptr;
        // Triggering by id takes the same path as the action, but with no channel nothing reaches
        // the movie and nothing fails.
        f.menus.trigger(id);
        QCOMPARE(f.sent().size(), 1);
    }

    void shortcutsFollowTheScreen()
    {
        Fixture f;
        f.recordCommands({"screenshot"});
        // Before any screen is applied no shortcut matches.
        QVERIFY(!f.menus.handleShortcut(QKeySequence("Ctrl+S"))); // nothing applied yet
        f.menus.applyScreen(Nav::Home);
        // Home has no screenshot entry, so the key is not taken there.
        QVERIFY(!f.menus.handleShortcut(QKeySequence("Ctrl+S")));
        f.menus.applyScreen(Nav::Game);
        QVERIFY(f.menus.handleShortcut(QKeySequence("Ctrl+S")));
        QCOMPARE(f.commands, QStringList{"screenshot"});
        QVERIFY(!f.menus.handleShortcut(QKeySequence()));
        QVERIFY(!f.menus.handleShortcut(QKeySequence("Ctrl+Q")));
        // A disabled entry does not take its key.
        f.action(Nav::Game, "screenshot")->setEnabled(false);
        QVERIFY(!f.menus.handleShortcut(QKeySequence("Ctrl+S")));
    }

    void shortcutsWalkTableOrder()
    {
        // Two entries with one key: the first in table order wins, every time.
        MenuTable t;
        QVector<MenuSpec> items;
        for (int i = 0; i < 40; ++i) {
            MenuSpec s = MenuTable::commandEntry(QStringLiteral("e%1").arg(i), "menu.home",
                                                 QStringLiteral("c%1").arg(i));
            s.shortcut = "F5";
            items << s;
        }
        // All forty entries share F5 in one Home menu set with no default menu.
        t.insert(Nav::Home, MenuSet{items, QString()});
        Fixture f(t);
        QStringList names;
        for (int i = 0; i < 40; ++i)
            names << QStringLiteral("c%1").arg(i);
        f.recordCommands(names);
        f.menus.applyScreen(Nav::Home);
        QVERIFY(f.menus.handleShortcut(QKeySequence("F5")));
        QCOMPARE(f.commands, QStringList{"c0"});
        // A hidden entry is skipped, so the key passes to the next one in table order.
        f.action(Nav::Home, "e0")->setVisible(false);
        QVERIFY(f.menus.handleShortcut(QKeySequence("F5")));
        QCOMPARE(f.commands.last(), QStringLiteral("c1"));
    }

    void checkStateFollowsScreens()
    {
        MenuSpec opts =
            MenuTable::choiceGroup("opts", "optEvent", {MenuTable::choice("opt.a", "menu.home", {}, false)});
        // Independent selection makes the entry a check box rather than a member of a radio group.
        opts.selection = MenuSpec::Independent;
        MenuTable t;
        for (Nav::Screen s : {Nav::Home, Nav::Cloud})
            t.insert(s, MenuSet{{MenuTable::submenu("m", "menu.utils", {opts})}, QString()});
        Fixture f(t);
        QVERIFY(f.attachGame());
        f.menus.applyScreen(Nav::Home);
        f.action(Nav::Home, "opt.a")->trigger();
        QCOMPARE(f.sent().size(), 1);
        // With no data of its own, the event carries only the checked flag.
        QCOMPARE(f.sent()[0].data, QJsonObject({{"checked", true}}));
        QVERIFY(!f.action(Nav::Cloud, "opt.a")->isChecked());
        f.menus.applyScreen(Nav::Cloud);
        // The Cloud copy picks up the check state when its screen is applied, without sending the
        // event again.
        QVERIFY(f.action(Nav::Cloud, "opt.a")->isChecked());
        QCOMPARE(f.sent().size(), 1);
    }

    void gameItemsLiveInTheDefaultMenu()
    {
        // "utils" whose own entry is hidden by its feature key.
        MenuSpec gated = MenuTable::commandEntry("gated", "menu.screenshot", "screenshot");
        gated.feature = "off";
        MenuTable t;
        for (Nav::Screen s : {Nav::Home, Nav::Game})
            t.insert(s, MenuSet{{MenuTable::submenu("utils", "menu.utils", {gated})},
                                s == Nav::Game ? QStringLiteral("utils") : QString()});
        Fixture f(t);
        f.menus.setAllFeaturesEnabled(false);
        f.menus.applyScreen(Nav::Home);
        auto* item = new QAction("game item", &f.menus);
        f.menus.dynamicItems().append(kelm::MenuDynamicItem{"swf:x", item, QString(), nullptr, true});
        f.menus.placeDynamicItems();
        f.menus.refreshVisibility();
        // Home has no default menu, so the item stays hidden, and "utils" stays hidden because its
        // only entry is gated off.
        QVERIFY(!item->isVisible());
        QVERIFY(!f.menu(Nav::Home, "utils")->menuAction()->isVisible());
        f.menus.applyScreen(Nav::Game);
        // On Game the item is placed into "utils", which makes that menu visible although its own
        // entry is still gated.
        QVERIFY(item->isVisible());
        QVERIFY(f.menu(Nav::Game, "utils")->actions().contains(item));
        QVERIFY(f.menu(Nav::Game, "utils")->menuAction()->isVisible());
        // The item's menu field records where it was placed.
        QCOMPARE(f.menus.dynamicItems().first().menu, f.menu(Nav::Game, "utils"));
        f.menus.applyScreen(Nav::Home);
        QVERIFY(!item->isVisible());
        // Leaving Game takes the item back out of that menu.
        QVERIFY(!f.menu(Nav::Game, "utils")->actions().contains(item));
        // Its shortcut is answered only where it is placed.
        item->setShortcut(QKeySequence("F9"));
        int hits = 0;
        connect(item, &QAction::triggered, this, [&]() { ++hits; });
        // The item is not placed on Home, so its key is not taken there.
        QVERIFY(!f.menus.handleShortcut(QKeySequence("F9")));
        f.menus.applyScreen(Nav::Game);
        QVERIFY(f.menus.handleShortcut(QKeySequence("F9")));
        QCOMPARE(hits, 1);
    }

    void retranslateReachesHiddenScreens()
    {
        Fixture f;
        f.menus.applyScreen(Nav::Home);
        kelm::i18n::setLanguage("en");
        // Retranslation covers every screen's copies, including hidden ones, and leaves the bar
        // shown.
        f.menus.retranslate();
        QCOMPARE(f.menu(Nav::Game, "utils")->title(), QStringLiteral("Tools"));
        QCOMPARE(f.action(Nav::GameAx, "screenshot")->text(), QStringLiteral("Screenshot"));
        QCOMPARE(f.action(Nav::Home, "gameSize.75")->text(), QStringLiteral("75%"));
        QCOMPARE(f.action(Nav::Home, "home")->text(), QStringLiteral("Home"));
        QVERIFY(!f.window.menuBar()->isHidden());
        // Still checked: retranslation does not change any choice.
        QVERIFY(f.action(Nav::Home, "lang.vi")->isChecked()); // choices untouched
    }

    void triggerFromAHandlerThatNavigates()
    {
        Fixture f;
        QVERIFY(f.attachGame());
        int homeCalls = 0;
        // The handler swaps the menu bar and replaces itself while it runs.
        f.menus.registerCommand("home", [&]() {
            ++homeCalls;
            f.menus.applyScreen(Nav::Game);
            f.menus.registerCommand("home", [&]() { homeCalls += 100; });
            f.menus.trigger("quality.high");
        });
        f.menus.applyScreen(Nav::Home);
        f.action(Nav::Home, "home")->trigger();
        // The count stays at one, so the replacement handler was not run by the same trigger.
        QCOMPARE(homeCalls, 1);
        QCOMPARE(f.menus.currentScreen(), int(Nav::Game));
        QCOMPARE(f.barIds().first(), QStringLiteral("giaodien"));
        QCOMPARE(f.sent().size(), 1);
        QCOMPARE(f.sent()[0].event, QStringLiteral("setGameQuality"));
        // The Home copy is hidden, since Game is now the applied screen.
        QVERIFY(!f.action(Nav::Home, "home")->isVisible());
        f.menus.applyScreen(Nav::Home);
        f.action(Nav::Home, "home")->trigger();
        // 1 + 100: the next trigger from Home runs the replacement handler.
        QCOMPARE(homeCalls, 101);
    }

    void unknownIdAndCommand()
    {
        Fixture f;
        QVERIFY(f.attachGame());
        f.menus.applyScreen(Nav::Home);
        kelmtest::MessageCapture cap;
        f.menus.trigger("nope");
        QCOMPARE(cap.count("[Menu] khong tim thay spec cho id nope"), 1);
        // "update" exists in the table but has no handler registered, which is logged as a
        // different message.
        f.action(Nav::Home, "update")->trigger();
        QCOMPARE(cap.count("[Menu] chua dang ky handler cho lenh update"), 1);
        // Neither failure sends anything to the game.
        QVERIFY(f.sent().isEmpty());
    }

    void commandEnabledInEveryCopy()
    {
        Fixture f;
        // The flag is applied to every copy that runs this command, across all screens.
        f.menus.setCommandEnabled("update", false);
        // A hidden action reads as disabled, so each copy is looked at shown.
        for (Nav::Screen s : {Nav::Home, Nav::ZingLogin, Nav::ServerList, Nav::Cloud}) {
            f.menus.applyScreen(s);
            QVERIFY(!f.action(s, "update")->isEnabled());
            QVERIFY(f.action(s, "home")->isEnabled());
        }
        f.menus.setCommandEnabled("update", true);
        // Re-enabling also reaches every copy; Cloud is the screen shown last, so its copy can be
        // read directly.
        QVERIFY(f.action(Nav::Cloud, "update")->isEnabled());
        f.menus.applyScreen(Nav::Home);
        QVERIFY(f.action(Nav::Home, "update")->isEnabled());
    }
};

QTEST_MAIN(TestMenuController)
#include "test_menucontroller.moc"
