// Cost of a screen change: the menu controller swapping in a prebuilt set
// (visibility, game items, remembered choices), against building the same
// menu bar from scratch with QMenu::addAction. Also the one-time build of
// every screen's set against the direct build of all of them.
#include "core/module.h"
#include "features/menucontroller.h"
#include "game/mainwindow.h"
#include "qtbench.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>

#include <benchmark/benchmark.h>

using kelm::MenuSpec;
using Nav = kelm::NavigationController;

namespace {

// The plain way: a fresh menu bar for one set, entries added one by one.
void addDirect(const MenuSpec& e, QMenu* parent, QMenuBar* bar, QHash<QString, QActionGroup*>& groups)
{
    // The entry's text is worked out before the switch, because separators and choices never use
    // it while submenus and leaf entries do.
    const QString text = kelm::MenuController::entryText(e.labelKey, e.text);
    switch (e.kind) {
    // A separator is added only inside a menu; at the top level, where parent is null, it is
    // dropped, since the bar takes none.
    case MenuSpec::Separator:
        if (parent)
            parent->addSeparator();
        return;
    case MenuSpec::Submenu: {
        // Top-level submenus go on the bar and nested ones into their parent; the children then
        // recurse into the new menu.
        QMenu* m = parent ? parent->addMenu(text) : bar->addMenu(text);
        for (const MenuSpec& c : e.children)
            addDirect(c, m, bar, groups);
        return;
    }
    // A choice adds no container of its own: its children go straight into the same parent, so it
    // is flattened into the menu around it.
    case MenuSpec::Choice:
        for (const MenuSpec& c : e.children)
            addDirect(c, parent, bar, groups);
        return;
    default:
        break;
    }
    // Every other kind ends here as an action, and any kind but Action becomes checkable with the
    // spec's checked state.
    QAction* a = parent ? parent->addAction(text) : bar->addAction(text);
    if (e.kind != MenuSpec::Action) {
        a->setCheckable(true);
        a->setChecked(e.checked);
    }
    if (!e.group.isEmpty()) {
        // The reference into the hash lets the first entry of a group create its QActionGroup,
        // parented to the bar so it dies with it; later entries with the same group name join that
        // one group.
        QActionGroup*& g = groups[e.group];
        if (!g)
            g = new QActionGroup(bar);
        g->addAction(a);
    }
    if (!e.shortcut.isEmpty())
        a->setShortcut(QKeySequence(e.shortcut));
}

void buildDirect(QMainWindow& window, const kelm::MenuSet& set)
{
    auto* bar = new QMenuBar;
    // Groups live per call, so no group carries over from one set's bar to the next.
    QHash<QString, QActionGroup*> groups;
    for (const MenuSpec& e : set.items)
        addDirect(e, nullptr, bar, groups);
    window.setMenuBar(bar); // deletes the previous bar with its menus
}

void BM_ScreenChangeController(benchmark::State& state)
{
    kelm::MainWindow window;
    kelm::ModuleContext context;
    kelm::MenuController menus(&window, &context, kelm::MenuTable::build());
    menus.build();
    menus.setAllFeaturesEnabled(true);
    menus.setGroupChoice("flashMode", "flashMode.npapi");
    // Alternating Game and Home makes every applyScreen a real screen change rather than a repeat
    // of the current one.
    bool game = false;
    for (auto _ : state) {
        game = !game;
        menus.applyScreen(game ? Nav::Game : Nav::Home);
    }
    state.SetLabel("floor: BM_ScreenChangeDirectRebuild, the menu bar built anew with QMenu::addAction");
}
BENCHMARK(BM_ScreenChangeController);

void BM_ScreenChangeDirectRebuild(benchmark::State& state)
{
    QMainWindow window;
    // Both sets are taken once, outside the loop, so only the building of the bar is timed.
    const kelm::MenuSet home = kelm::MenuTable::build().setFor(Nav::Home);
    const kelm::MenuSet game = kelm::MenuTable::build().setFor(Nav::Game);
    bool isGame = false;
    for (auto _ : state) {
        isGame = !isGame;
        buildDirect(window, isGame ? game : home);
    }
    state.SetLabel("floor of BM_ScreenChangeController");
}
BENCHMARK(BM_ScreenChangeDirectRebuild);

void BM_BuildAllScreensController(benchmark::State& state)
{
    // Window, context and controller are made anew each round, so their setup counts in the
    // one-time build.
    for (auto _ : state) {
        kelm::MainWindow window;
        kelm::ModuleContext context;
        kelm::MenuController menus(&window, &context, kelm::MenuTable::build());
        menus.build();
        menus.applyScreen(Nav::Home);
    }
    state.SetLabel("floor: BM_BuildAllScreensDirect, every screen's bar built with QMenu::addAction");
}
BENCHMARK(BM_BuildAllScreensController);

void BM_BuildAllScreensDirect(benchmark::State& state)
{
    const kelm::MenuTable& table = kelm::MenuTable::build();
    for (auto _ : state) {
        QMainWindow window;
        // The one window's bar is replaced for each screen, which deletes the bar before it.
        for (int s : table.screens())
            buildDirect(window, table.setFor(s));
    }
    state.SetLabel("floor of BM_BuildAllScreensController");
}
BENCHMARK(BM_BuildAllScreensDirect);

} // namespace

int main(int argc, char** argv)
{
    return kelmbench::runWithQt(argc, argv);
}
