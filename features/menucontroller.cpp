/*
 * Builds the window's menus from a MenuTable and keeps them matched to the current screen. build
 * makes one hidden set of menus and actions per screen. Switching screens hides the old set and
 * puts the new set's top-level entries on the menu bar. It then re-decides visibility from enabled
 * features and hidden ids, moves game-added items in and reapplies remembered check states and
 * group choices. Triggered entries reach trigger by id, which records their state and sends a game
 * event or runs a registered command. Specs and labels are gathered by id across screens, so a
 * later screen's same id replaces an earlier one.
 */
#include "features/menucontroller.h"

#include "bridge/gamechannel.h"
#include "core/i18n.h"
#include "core/module.h"
#include "game/mainwindow.h"

#include <QAction>
#include <QActionGroup>
#include <QDebug>
#include <QMenu>
#include <QMenuBar>
#include <QSignalBlocker>

namespace kelm {

MenuController::MenuController(MainWindow* owner, ModuleContext* context, const MenuTable& table)
    : m_owner(owner), m_context(context), m_table(table)
{
}

MenuController::~MenuController() = default;

// An empty key gives empty text; otherwise text fills the translation's %1, e.g. a translation
// "Open %1" with text "Log" gives "Open Log".
QString MenuController::entryText(const QString& labelKey, const QString& text)
{
    if (labelKey.isEmpty())
        return QString();
    const QString translated = i18n::tr(labelKey);
    return text.isEmpty() ? translated : translated.arg(text);
}

const MenuController::ScreenMenus* MenuController::screenMenus(int screen) const
{
    const auto it = m_screenMenus.constFind(screen);
    return it == m_screenMenus.constEnd() ? nullptr : &it.value();
}

void MenuController::build()
{
    // Runs at most once; with no owner window nothing is built and m_built stays false, so a later
    // call can still build.
    if (!m_owner || m_built)
        return;
    m_built = true;
    for (int screen : m_table.screens()) {
        const MenuSet set = m_table.setFor(screen);
        collectSpecs(set.items);
        // Build state is fresh per screen, so groups and Choice selection policies never cross
        // screens.
        BuildState st;
        for (const MenuSpec& e : set.items)
            createEntry(e, nullptr, st);
        if (!set.defaultMenuId.isEmpty())
            st.menus.defaultMenu = st.menus.menus.value(set.defaultMenuId);
        for (auto it = st.menus.actions.cbegin(); it != st.menus.actions.cend(); ++it) {
            const QString id = it.key();
            // The id, not the action, is captured: trigger looks up the spec and the current
            // screen's action again at each use.
            connect(it.value(), &QAction::triggered, this, [this, id]() { trigger(id); });
        }
        hideScreenSet(st.menus);
        m_screenMenus.insert(screen, st.menus);
    }
    applyScreenValue(0);
}

void MenuController::collectSpecs(const QVector<MenuSpec>& items)
{
    for (const MenuSpec& e : items) {
        if (e.kind == MenuSpec::Separator)
            continue;
        // Only entries with both an id and a label key get a label, so retranslate leaves the
        // others' text alone.
        if (!e.id.isEmpty() && !e.labelKey.isEmpty())
            m_labels.insert(e.id, Label{e.labelKey, e.text});
        // Only leaves are kept as specs; Submenu and Choice entries are walked into, and
        // separators are skipped.
        if (e.isLeaf())
            m_specsById.insert(e.id, e);
        else
            collectSpecs(e.children);
    }
}

void MenuController::separator(bool wanted, const QString& id, QMenu* parent, ScreenMenus& m)
{
    // Separators around an entry are stored under its id so they show and hide with it; at the top
    // level (no parent) none is added.
    if (wanted && parent)
        m.extras[id] << parent->addSeparator();
}

QActionGroup* MenuController::groupFor(const QString& group, BuildState& st)
{
    // One group per name per screen. The first request fixes its exclusion policy, taken from a
    // Choice with that id, or Exclusive when no such Choice was seen yet.
    if (QActionGroup* g = st.menus.groups.value(group))
        return g;
    auto* g = new QActionGroup(m_owner);
    switch (st.selections.value(group, MenuSpec::Exclusive)) {
    case MenuSpec::Exclusive:
        g->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
        break;
    case MenuSpec::ExclusiveOptional:
        g->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
        break;
    case MenuSpec::Independent:
        g->setExclusionPolicy(QActionGroup::ExclusionPolicy::None);
        break;
    }
    st.menus.groups.insert(group, g);
    return g;
}

void MenuController::createEntry(const MenuSpec& e, QMenu* parent, BuildState& st)
{
    ScreenMenus& m = st.menus;
    switch (e.kind) {
    case MenuSpec::Submenu: {
        separator(e.separatorBefore, e.id, parent, m);
        auto* menu =
            new QMenu(entryText(e.labelKey, e.text), parent ? static_cast<QWidget*>(parent) : m_owner.data());
        menu->setObjectName(e.id);
        m.menus.insert(e.id, menu);
        if (parent)
            parent->addMenu(menu);
        else
            m.topLevel << menu->menuAction();
        for (const MenuSpec& c : e.children)
            createEntry(c, menu, st);
        separator(e.separatorAfter, e.id, parent, m);
        return;
    }
    case MenuSpec::Separator:
        if (parent)
            parent->addSeparator();
        return;
    case MenuSpec::Choice:
        // The selection is recorded before groupFor below, so the group gets the Choice's policy.
        st.selections.insert(e.id, e.selection);
        if (parent) {
            separator(e.separatorBefore, e.id, parent, m);
            if (!e.labelKey.isEmpty()) {
                QAction* section = parent->addSection(entryText(e.labelKey, e.text));
                m.extras[e.id] << section;
                m.sections.insert(e.id, section);
            }
        }
        groupFor(e.id, st);
        // Choice children go straight into the parent menu rather than a submenu; with no parent
        // they become top-level entries.
        for (const MenuSpec& c : e.children)
            createEntry(c, parent, st);
        separator(e.separatorAfter, e.id, parent, m);
        return;
    case MenuSpec::Action:
    case MenuSpec::Check:
    case MenuSpec::Radio:
        break;
    }
    separator(e.separatorBefore, e.id, parent, m);
    auto* action =
        new QAction(entryText(e.labelKey, e.text), parent ? static_cast<QObject*>(parent) : m_owner.data());
    action->setObjectName(e.id);
    // Check and Radio entries are checkable and start from the spec's checked value.
    if (e.kind != MenuSpec::Action) {
        action->setCheckable(true);
        action->setChecked(e.checked);
    }
    if (!e.group.isEmpty())
        groupFor(e.group, st)->addAction(action);
    if (!e.shortcut.isEmpty()) {
        action->setShortcut(QKeySequence(e.shortcut));
        // An application shortcut fires while any window of the application is active, not only
        // the owner.
        action->setShortcutContext(Qt::ApplicationShortcut);
    }
    if (parent)
        parent->addAction(action);
    m.actions.insert(e.id, action);
    // actionOrder keeps creation order, which handleShortcut uses to pick the first match.
    m.actionOrder << action;
    separator(e.separatorAfter, e.id, parent, m);
    if (!parent)
        m.topLevel << action;
}

void MenuController::hideScreenSet(const ScreenMenus& m)
{
    // Every part of the set is hidden so it stays out of menus while another screen is current.
    for (QAction* a : m.actions)
        a->setVisible(false);
    for (QMenu* menu : m.menus)
        menu->menuAction()->setVisible(false);
    for (QAction* a : m.topLevel)
        a->setVisible(false);
    for (const QList<QAction*>& list : m.extras)
        for (QAction* a : list)
            a->setVisible(false);
}

void MenuController::applyScreen(NavigationController::Screen s)
{
    applyScreenValue(int(s));
}

void MenuController::applyScreenValue(int s)
{
    // A repeated switch to the current screen does nothing.
    if (m_hasScreen && s == m_currentScreen)
        return;
    if (m_hasScreen) {
        if (const ScreenMenus* old = screenMenus(m_currentScreen))
            hideScreenSet(*old);
    }
    m_currentScreen = s;
    m_hasScreen = true;
    if (m_owner) {
        QMenuBar* bar = m_owner->menuBar();
        // The bar is emptied first, so only the new screen's top-level entries stay on it.
        bar->clear();
        if (const ScreenMenus* m = screenMenus(s))
            bar->addActions(m->topLevel);
    }
    refreshVisibility();
    placeDynamicItems();
    // Check states and group choices recorded on any screen are pushed onto this screen's actions
    // with the same ids.
    const auto it = m_screenMenus.find(s);
    if (it != m_screenMenus.end()) {
        for (auto c = m_checkStates.cbegin(); c != m_checkStates.cend(); ++c) {
            QAction* a = it->actions.value(c.key());
            if (a && a->isCheckable()) {
                // Signals are blocked so that reapplying a stored state emits nothing from the
                // action.
                const QSignalBlocker block(a);
                a->setChecked(c.value());
            }
        }
        for (auto g = m_groupChoices.cbegin(); g != m_groupChoices.cend(); ++g)
            applyGroupChoice(*it, g.key(), g.value());
    }
    showMenuBarAndResize();
}

void MenuController::showMenuBarAndResize()
{
    if (!m_owner)
        return;
    QMenuBar* bar = m_owner->menuBar();
    bar->setVisible(!bar->actions().isEmpty());
    // The menu bar's height is part of the window's fixed size.
    m_owner->applyGameSize();
}

bool MenuController::featureSatisfied(const QString& feature) const
{
    return feature.isEmpty() || m_allFeaturesEnabled || m_enabledFeatures.contains(feature);
}

bool MenuController::isHidden(const QString& name) const
{
    return !name.isEmpty() && m_hiddenIds.contains(name);
}

void MenuController::setExtrasVisible(const ScreenMenus& m, const QString& id, bool visible)
{
    const auto it = m.extras.constFind(id);
    if (it == m.extras.constEnd())
        return;
    for (QAction* a : it.value())
        a->setVisible(visible);
}

bool MenuController::evaluate(const MenuSpec& e, const MenuSet& set, ScreenMenus& m)
{
    switch (e.kind) {
    case MenuSpec::Separator:
        return false;
    case MenuSpec::Submenu:
    case MenuSpec::Choice: {
        bool childVisible = false;
        for (const MenuSpec& c : e.children)
            childVisible = evaluate(c, set, m) || childVisible;
        bool visible;
        if (e.kind == MenuSpec::Submenu) {
            // The default menu stays visible while it holds game-added items, even with no visible
            // child of its own.
            const bool holdsGameItems = e.id == set.defaultMenuId && !m_dynamicItems.isEmpty();
            visible =
                featureSatisfied(e.feature) && !isHidden(e.parentId) && (childVisible || holdsGameItems);
            if (QMenu* menu = m.menus.value(e.id))
                menu->menuAction()->setVisible(visible);
        } else {
            // A Choice is hidden through its own id, while the other kinds are hidden through
            // their parentId.
            visible = featureSatisfied(e.feature) && !isHidden(e.id) && childVisible;
        }
        setExtrasVisible(m, e.id, visible);
        return visible;
    }
    case MenuSpec::Action:
    case MenuSpec::Check:
    case MenuSpec::Radio:
        break;
    }
    // A leaf shows when its feature is enabled (or none is needed) and its parent id is not
    // hidden.
    const bool visible = featureSatisfied(e.feature) && !isHidden(e.parentId);
    if (QAction* a = m.actions.value(e.id))
        a->setVisible(visible);
    setExtrasVisible(m, e.id, visible);
    return visible;
}

void MenuController::refreshVisibility()
{
    const auto it = m_screenMenus.find(m_currentScreen);
    if (it == m_screenMenus.end())
        return;
    const MenuSet set = m_table.setFor(m_currentScreen);
    for (const MenuSpec& e : set.items)
        evaluate(e, set, *it);
}

void MenuController::placeDynamicItems()
{
    const ScreenMenus* m = screenMenus(m_currentScreen);
    for (MenuDynamicItem& item : m_dynamicItems) {
        // Each item is first taken out of the menu it sat in, so it never ends up in two menus.
        if (item.menu) {
            if (item.action)
                item.menu->removeAction(item.action);
            item.menu = nullptr;
        }
        if (!item.action)
            continue;
        QMenu* target = nullptr;
        if (m) {
            if (!item.parentMenuId.isEmpty())
                target = m->menus.value(item.parentMenuId);
            // The screen's default menu is used when the item names no parent or the named menu is
            // absent here; with neither, the item stays hidden.
            if (!target)
                target = m->defaultMenu;
        }
        if (target) {
            target->addAction(item.action);
            item.menu = target;
            item.action->setVisible(item.visible);
        } else {
            item.action->setVisible(false);
        }
    }
}

void MenuController::registerCommand(const QString& name, std::function<void()> handler)
{
    m_commands.insert(name, std::move(handler));
}

void MenuController::setCommandEnabled(const QString& command, bool enabled)
{
    // Every spec that dispatches to this command is updated on every screen, not only the current
    // one.
    for (const MenuSpec& spec : qAsConst(m_specsById)) {
        if (spec.dispatch != MenuSpec::Command || spec.command != command)
            continue;
        for (const ScreenMenus& m : qAsConst(m_screenMenus))
            if (QAction* a = m.actions.value(spec.id))
                a->setEnabled(enabled);
    }
}

void MenuController::applyGroupChoice(ScreenMenus& m, const QString& group, const QString& id)
{
    QAction* target = nullptr;
    // An empty or non-checkable id leaves no target, so the loop below unchecks the whole group.
    if (!id.isEmpty()) {
        QAction* a = m.actions.value(id);
        if (a && a->isCheckable())
            target = a;
    }
    if (QActionGroup* g = m.groups.value(group)) {
        for (QAction* a : g->actions())
            if (a != target && a->isCheckable() && a->isChecked())
                a->setChecked(false);
    }
    if (target && !target->isChecked())
        target->setChecked(true);
}

void MenuController::setGroupChoice(const QString& group, const QString& id)
{
    if (group.isEmpty() || id.isEmpty())
        return;
    // The choice is remembered so that applyScreenValue reapplies it to screens shown later.
    m_groupChoices.insert(group, id);
    for (ScreenMenus& m : m_screenMenus)
        applyGroupChoice(m, group, id);
}

bool MenuController::handleShortcut(const QKeySequence& seq)
{
    const ScreenMenus* m = screenMenus(m_currentScreen);
    if (seq.isEmpty() || !m)
        return false;
    const auto takes = [&seq](QAction* a) {
        // Only an enabled, visible action with exactly this shortcut takes it; the screen's own
        // actions are tried before the dynamic items.
        return a && !a->shortcut().isEmpty() && a->shortcut() == seq && a->isEnabled() && a->isVisible();
    };
    QAction* hit = nullptr;
    for (QAction* a : m->actionOrder) {
        if (takes(a)) {
            hit = a;
            break;
        }
    }
    if (!hit) {
        for (const MenuDynamicItem& item : qAsConst(m_dynamicItems)) {
            if (takes(item.action)) {
                hit = item.action;
                break;
            }
        }
    }
    if (!hit)
        return false;
    hit->trigger();
    return true;
}

void MenuController::trigger(const QString& id)
{
    const auto specIt = m_specsById.constFind(id);
    if (specIt == m_specsById.constEnd()) {
        qWarning().noquote() << "[Menu] khong tim thay spec cho id" << id;
        return;
    }
    // Everything is read before the dispatch: a handler may navigate, which
    // swaps the menu bar while this call is still running.
    const MenuSpec spec = specIt.value();
    const ScreenMenus* m = screenMenus(m_currentScreen);
    QAction* action = m ? m->actions.value(id) : nullptr;
    const bool checkable = action && action->isCheckable();
    const bool checked = checkable && action->isChecked();
    if (checkable) {
        if (spec.kind == MenuSpec::Radio) {
            // Unchecking a radio records an empty choice, which clears the whole group wherever
            // the choice is applied.
            const QString choice = checked ? id : QString();
            m_groupChoices.insert(spec.group, choice);
            emit groupChoiceChanged(spec.group, choice);
        } else {
            // The checked state is stored per id so screens shown later get it too.
            m_checkStates.insert(id, checked);
        }
    }
    switch (spec.dispatch) {
    case MenuSpec::GameEvent: {
        QJsonObject data = spec.args;
        // The spec's args are copied, and checkable entries also carry the state read above under
        // "checked".
        if (checkable)
            data.insert(QStringLiteral("checked"), checked);
        // Without a channel the event is dropped.
        if (m_context && m_context->gameChannel)
            m_context->gameChannel->sendEvent(spec.event, data);
        return;
    }
    case MenuSpec::Command: {
        const std::function<void()> handler = m_commands.value(spec.command);
        // A Command entry without a registered handler only logs a warning.
        if (!handler) {
            qWarning().noquote() << "[Menu] chua dang ky handler cho lenh" << spec.command;
            return;
        }
        handler();
        return;
    }
    case MenuSpec::None:
        return;
    }
}

void MenuController::retranslate()
{
    // Only ids with a stored label are retitled; actions, section headers and menus all take their
    // text from m_labels.
    for (ScreenMenus& m : m_screenMenus) {
        for (auto it = m.actions.cbegin(); it != m.actions.cend(); ++it) {
            const auto label = m_labels.constFind(it.key());
            if (label != m_labels.constEnd())
                it.value()->setText(entryText(label->labelKey, label->text));
        }
        for (auto it = m.sections.cbegin(); it != m.sections.cend(); ++it) {
            const auto label = m_labels.constFind(it.key());
            if (label != m_labels.constEnd())
                it.value()->setText(entryText(label->labelKey, label->text));
        }
        for (auto it = m.menus.cbegin(); it != m.menus.cend(); ++it) {
            const auto label = m_labels.constFind(it.key());
            if (label != m_labels.constEnd())
                it.value()->setTitle(entryText(label->labelKey, label->text));
        }
    }
    // New titles change the bar's contents, so its visibility and the window size are applied
    // again.
    showMenuBarAndResize();
}

} // namespace kelm
