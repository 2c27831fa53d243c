/*
 * Replaces Flash's right-click menu with a QMenu built by the program. runMenu takes the game's
 * description from the channel; with none, it copies Flash's items as they come, otherwise it
 * builds the described items (recursively, with submenus) and then appends the Flash entries whose
 * text the description does not already use and that keepsNativeEntry accepts. Colours and
 * parameters travel on each QAction as dynamic properties, read back by MenuItemStyle while
 * drawing and by runMenu after a pick. The menu runs modally inside scope objects that install
 * event filters, pause the frame timer and raise the nesting counter, and undo all of it on any
 * exit.
 */
#include "game/flashcontextmenu.h"

#include "core/i18n.h"
#include "core/kxnative.h"
#include "core/nativeloader.h"
#include "core/tarnax.h"
#include "game/flashmenunesting.h"
#include "game/gamemenuchannel.h"
#include "platform/win32/win32.h"
#include "platform/windowmessage.h"

#include <QAbstractNativeEventFilter>
#include <QAction>
#include <QApplication>
#include <QDebug>
#include <QIcon>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionMenuItem>
#include <QThread>

#include <exception>
#include <memory>

namespace kelm {

namespace {

// Dynamic property names on QAction: applyItemColors and buildSpecMenu write them, MenuItemStyle
// and runMenu read them.
const char kFgProperty[] = "kxMenuFg";
const char kBgProperty[] = "kxMenuBg";
const char kParamsProperty[] = "kxMenuParams";

// Base64 text longer than this decodes to more than the icon cap.
constexpr int kMenuIconMaxBase64 = (kMenuIconMaxBytes + 2) / 3 * 4;

// An unset property gives an invalid QColor, which callers test with isValid to fall back to the
// style's own colours.
QColor colorProperty(const QAction* action, const char* name)
{
    const QVariant value = action->property(name);
    return value.isValid() ? value.value<QColor>() : QColor();
}

// Draws the colours the game gave its items.
class MenuItemStyle : public QProxyStyle
{
public:
    explicit MenuItemStyle(QStyle* base) : QProxyStyle(base) {}

    // Only CE_MenuItem on a QMenu is recoloured. The background is painted only when the item is
    // not highlighted, so the selection highlight still shows. The text colour is applied to a
    // copy of the option, never to the original.
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override
    {
        const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
        const auto* menu = qobject_cast<const QMenu*>(widget);
        const QAction* action =
            element == CE_MenuItem && item && menu ? actionAt(menu, option->rect) : nullptr;
        if (!action) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        const QColor bg = colorProperty(action, kBgProperty);
        const QColor fg = colorProperty(action, kFgProperty);
        const bool highlighted = (option->state & State_Selected) && (option->state & State_Enabled);
        if (bg.isValid() && !highlighted)
            painter->fillRect(option->rect, bg);
        if (!fg.isValid()) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        QStyleOptionMenuItem coloured(*item);
        for (QPalette::ColorRole role : {QPalette::Text, QPalette::ButtonText, QPalette::WindowText})
            coloured.palette.setColor(role, fg);
        // A highlighted item keeps the style's highlight text colour.
        if (!highlighted)
            coloured.palette.setColor(QPalette::HighlightedText, fg);
        QProxyStyle::drawControl(element, &coloured, painter, widget);
    }

private:
    // Finds the action by exact geometry match against the rect being drawn; with no match the
    // item is drawn with the base style's colours.
    static const QAction* actionAt(const QMenu* menu, const QRect& rect)
    {
        for (const QAction* action : menu->actions()) {
            if (menu->actionGeometry(const_cast<QAction*>(action)) == rect)
                return action;
        }
        return nullptr;
    }
};

// A right click inside the open menu would reach Flash as a new right click.
class RightButtonMenuBlocker : public QObject
{
public:
    // Installed application-wide. It swallows only right-button presses, releases and double
    // clicks inside a menu's own rect; every other event and object passes through.
    bool eventFilter(QObject* object, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
            break;
        default:
            return false;
        }
        const auto* mouse = static_cast<QMouseEvent*>(event);
        const auto* menu = qobject_cast<QMenu*>(object);
        return menu && mouse->button() == Qt::RightButton && menu->rect().contains(mouse->pos());
    }
};

// Closes the open menu when the application loses activation (WM_ACTIVATEAPP with wParam 0). It
// never consumes the message, and the QPointer keeps a destroyed menu from being touched.
class MenuForegroundCloser : public QAbstractNativeEventFilter
{
public:
    explicit MenuForegroundCloser(QMenu* menu) : m_menu(menu) {}

    bool nativeEventFilter(const QByteArray& eventType, void* message, long*) override
    {
        if (!message || !platform::isWindowMessageEvent(eventType))
            return false;
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->message == WM_ACTIVATEAPP && msg->wParam == 0 && m_menu) {
            qInfo("[tarnax][ctxmenu] mat foreground (WM_ACTIVATEAPP) -> dong context menu");
            m_menu->close();
        }
        return false;
    }

private:
    QPointer<QMenu> m_menu;
};

// Everything a shown menu changes, undone on every way out.
class MenuLoopScope
{
public:
    // Publishes the menu through the caller's reference, so a re-entrant showMenu can find and
    // close it.
    MenuLoopScope(QMenu*& openMenu, QMenu* menu) : m_openMenu(openMenu), m_closer(menu)
    {
        m_openMenu = menu;
        qApp->installEventFilter(&m_blocker);
        qApp->installNativeEventFilter(&m_closer);
    }
    // removeFilters runs here a second time after runMenu's explicit call. The frame timer is
    // resumed only if this scope itself suspended it.
    ~MenuLoopScope()
    {
        removeFilters();
        if (m_suspended)
            m_suspended->resumeFrameTimer();
        m_openMenu = nullptr;
    }
    MenuLoopScope(const MenuLoopScope&) = delete;
    MenuLoopScope& operator=(const MenuLoopScope&) = delete;

    // A null or inactive mode is not recorded, so the destructor resumes only a timer this scope
    // stopped.
    void suspendFrameTimer(GamePerformanceMode* mode)
    {
        if (!mode || !mode->isActive())
            return;
        mode->suspendFrameTimer();
        m_suspended = mode;
    }
    void removeFilters()
    {
        qApp->removeEventFilter(&m_blocker);
        qApp->removeNativeEventFilter(&m_closer);
    }

private:
    // Refers to FlashContextMenu::m_openMenu; the scope must not outlive that object.
    QMenu*& m_openMenu;
    RightButtonMenuBlocker m_blocker;
    MenuForegroundCloser m_closer;
    GamePerformanceMode* m_suspended = nullptr;
};

// Keeps flashContextMenuNesting raised only while the menu's event loop runs; runMenu gives it its
// own block so it drops before the resync.
struct NestingScope
{
    NestingScope() { ++flashContextMenuNesting; }
    ~NestingScope() { --flashContextMenuNesting; }
};

// Sets the flag for the whole of runMenu; clearing it always writes false rather than the previous
// value.
struct BusyScope
{
    explicit BusyScope(bool& busy) : flag(busy) { flag = true; }
    ~BusyScope() { flag = false; }
    bool& flag;
};

// Without a description: Flash's entries as they come.
void addAllNativeItems(QMenu* menu, const QList<FlashMenuItem>& items)
{
    // Separators are collapsed: leading ones are dropped because the menu is still empty, runs
    // merge, and trailing ones never appear because a separator is added only before a later item.
    // Example: [sep, Copy, sep, sep, Paste, sep] gives Copy, one separator, Paste.
    bool pendingSeparator = false;
    for (const FlashMenuItem& item : items) {
        if (item.separator) {
            pendingSeparator = pendingSeparator || !menu->actions().isEmpty();
            continue;
        }
        if (pendingSeparator)
            menu->addSeparator();
        pendingSeparator = false;
        QAction* action = menu->addAction(item.text);
        // Stored as an int, so runMenu's non-string branch hands this id back to the player.
        action->setData(int(item.id));
        action->setEnabled(!item.disabled);
        // Only checked items become checkable; unchecked ones show as plain items.
        if (item.checked) {
            action->setCheckable(true);
            action->setChecked(true);
        }
    }
}

// Keeps edit commands, anything mentioning "Debugger", and "Settings" entries unless they also
// mention "Global". For example, "Settings..." (already normalized to "Settings") stays and
// "Global Settings" goes.
bool keepsNativeEntry(const QString& normalized)
{
    if (nativeTextKey(normalized))
        return true;
    if (normalized.contains(QLatin1String("Debugger"), Qt::CaseInsensitive))
        return true;
    return normalized.contains(QLatin1String("Settings"), Qt::CaseInsensitive) &&
           !normalized.contains(QLatin1String("Global"), Qt::CaseInsensitive);
}

} // namespace

FlashContextMenu::FlashContextMenu(GameMenuChannel* channel, QWidget* mainWindow,
                                   GamePerformanceMode* performanceMode)
    : m_channel(channel), m_mainWindow(mainWindow), m_performanceMode(performanceMode)
{
}

FlashContextMenu::~FlashContextMenu()
{
    // Unregisters only if this object is still the registered handler, leaving a handler installed
    // later in place.
    if (TarnaxHooks::contextMenuHandler() == this)
        TarnaxHooks::setContextMenuHandler(nullptr);
}

// Returns -1 when called off the GUI thread or without an application, and also when runMenu has
// nothing to show. Otherwise it returns a Flash item id, or 0 when nothing native was picked or an
// exception was swallowed.
int FlashContextMenu::showMenu(const QList<FlashMenuItem>& items, int x, int y)
{
    const QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return -1;
    // A call that arrives while a menu is open closes that menu. Because m_busy is still set, this
    // call then returns 0 and the earlier call's exec returns.
    if (m_openMenu) {
        qInfo("[tarnax][ctxmenu] mo menu moi -> dong menu cu con dang mo");
        m_openMenu->close();
    }
    if (m_busy)
        return 0;
    // Nothing may unwind into the player; the scopes have undone everything
    // by the time an exception gets here.
    try {
        return runMenu(items, x, y);
    } catch (const std::exception& e) {
        qCritical().noquote() << "[tarnax][ctxmenu] ngoai le trong menu (nuot):" << e.what();
    } catch (...) {
        qCritical("[tarnax][ctxmenu] ngoai le la trong menu (nuot)");
    }
    return 0;
}

int FlashContextMenu::runMenu(const QList<FlashMenuItem>& items, int x, int y)
{
    BusyScope busy(m_busy);
    // takeContextMenuItems consumes the description, so each description serves one menu.
    const QJsonArray description = m_channel ? m_channel->takeContextMenuItems() : QJsonArray();

    // The style outlives the menu and its submenus.
    MenuItemStyle style(QStyleFactory::create(QStringLiteral("Fusion")));
    // Declared after the style, so the menu is destroyed first.
    QMenu menu;
    menu.setStyle(&style);
    menu.setToolTipsVisible(true);
    // Captured before any item changes fonts; applyItemFont compares against it to decide whether
    // an item needs its own font.
    const QFont baseFont = menu.font();

    if (description.isEmpty()) {
        addAllNativeItems(&menu, items);
    } else {
        // Maps Flash's item text to its id, so a keyless described item with the same label
        // returns that id. With duplicate texts, the later id wins.
        QHash<QString, int> nativeIds;
        for (const FlashMenuItem& item : items) {
            if (!item.separator && !item.text.isEmpty())
                nativeIds.insert(item.text, int(item.id));
        }
        buildSpecMenu(&menu, description, nativeIds, baseFont, &style);
        // Labels of described items at any depth hide Flash entries with identical text from the
        // native block.
        QSet<QString> labels;
        collectSpecLabels(description, labels);
        addNativeItems(&menu, items, labels);
    }
    // -1 when there is nothing to show.
    if (menu.actions().isEmpty())
        return -1;

    // Declared after the menu, so the scope is destroyed first and clears m_openMenu while the
    // menu still exists.
    MenuLoopScope scope(m_openMenu, &menu);
    scope.suspendFrameTimer(m_performanceMode);
    QAction* chosen = nullptr;
    {
        NestingScope nesting;
        chosen = menu.exec(QPoint(x + 2, y + 2));
    }
    // Filters come off before the resync; the frame timer resumes only when the scope is
    // destroyed, after the resync.
    scope.removeFilters();
    // The resync runs only if the native library loads and the main window still exists.
    if (m_mainWindow && ensureNativeLoaded())
        flashfix::resyncNow(quint64(m_mainWindow->winId()));

    if (!chosen)
        return 0;
    // Flash entries carry an int id, which is returned as is. Described keys carry a string: an
    // empty one (keyless item without a native match) returns 0 and sends no event.
    const QVariant data = chosen->data();
    if (data.userType() != QMetaType::QString)
        return data.toInt();
    const QString key = data.toString();
    if (m_channel && !key.isEmpty()) {
        QJsonObject pick{{QStringLiteral("key"), key}};
        // Parameters are sent only when the described item had them.
        const QVariant params = chosen->property(kParamsProperty);
        if (params.isValid())
            pick.insert(QStringLiteral("params"), QJsonValue::fromVariant(params));
        m_channel->sendEvent(QStringLiteral("contextMenuPick"), pick);
    }
    return 0;
}

// Separators collapse as in addAllNativeItems. An item hidden by visible:false is skipped before
// the separator logic, so a pending separator carries over to the next shown item. Any item with
// an "items" field becomes a submenu, even if its list is empty, and gets the shared style and its
// own properties on its menuAction.
void buildSpecMenu(QMenu* menu, const QJsonArray& items, const QHash<QString, int>& nativeIdsByText,
                   const QFont& baseFont, QStyle* style)
{
    bool pendingSeparator = false;
    for (const QJsonValue& value : items) {
        const QJsonObject item = value.toObject();
        if (item.value(QLatin1String("sep")).toBool()) {
            pendingSeparator = pendingSeparator || !menu->actions().isEmpty();
            continue;
        }
        // Only an explicit false hides an item; a missing or non-bool value keeps it.
        const QJsonValue visible = item.value(QLatin1String("visible"));
        if (visible.isBool() && !visible.toBool())
            continue;
        if (pendingSeparator)
            menu->addSeparator();
        pendingSeparator = false;
        const QString label = item.value(QLatin1String("label")).toString();
        if (item.contains(QLatin1String("items"))) {
            QMenu* submenu = menu->addMenu(label);
            if (style)
                submenu->setStyle(style);
            submenu->setToolTipsVisible(true);
            applyItemProperties(submenu->menuAction(), item, baseFont);
            buildSpecMenu(submenu, item.value(QLatin1String("items")).toArray(), nativeIdsByText, baseFont,
                          style);
            continue;
        }
        QAction* action = menu->addAction(label);
        const QString key = item.value(QLatin1String("key")).toString();
        // A keyed item returns its key to the game through contextMenuPick; null or absent params
        // are not stored.
        if (!key.isEmpty()) {
            action->setData(key);
            const QJsonValue params = item.value(QLatin1String("params"));
            if (!params.isUndefined() && !params.isNull())
                action->setProperty(kParamsProperty, QVariant::fromValue(params));
        } else {
            // Without a key the item stands for Flash's entry of the same text.
            const auto id = nativeIdsByText.constFind(label);
            // Empty string data marks an item with neither a key nor a matching Flash entry.
            action->setData(id != nativeIdsByText.constEnd() ? QVariant(*id) : QVariant(QString()));
        }
        applyItemProperties(action, item, baseFont);
    }
}

// Collects only leaf labels: a submenu's own label is not added. Hidden items are collected too,
// since visibility is not checked.
void collectSpecLabels(const QJsonArray& items, QSet<QString>& labels)
{
    for (const QJsonValue& value : items) {
        const QJsonObject item = value.toObject();
        if (item.contains(QLatin1String("items"))) {
            collectSpecLabels(item.value(QLatin1String("items")).toArray(), labels);
            continue;
        }
        if (item.value(QLatin1String("sep")).toBool())
            continue;
        const QString label = item.value(QLatin1String("label")).toString();
        if (!label.isEmpty())
            labels.insert(label);
    }
}

void addNativeItems(QMenu* menu, const QList<FlashMenuItem>& items, const QSet<QString>& specLabels)
{
    // The native block is set off from the described items.
    bool pendingSeparator = !menu->actions().isEmpty();
    bool added = false;
    for (const FlashMenuItem& item : items) {
        if (item.separator) {
            pendingSeparator = pendingSeparator || added;
            continue;
        }
        // Unlike addAllNativeItems, checked state is not carried over.
        if (item.text.isEmpty() || specLabels.contains(item.text))
            continue;
        const QString normalized = normalizeNativeText(item.text);
        if (!keepsNativeEntry(normalized))
            continue;
        if (pendingSeparator)
            menu->addSeparator();
        pendingSeparator = false;
        QString label = item.text;
        if (const char* key = nativeTextKey(normalized)) {
            const QString translated = i18n::tr(QLatin1String(key));
            // The translation replaces Flash's text only when tr gives back something other than
            // the key itself.
            if (translated != QLatin1String(key))
                label = translated;
        }
        QAction* action = menu->addAction(label);
        action->setData(int(item.id));
        action->setEnabled(!item.disabled);
        added = true;
    }
}

void applyItemProperties(QAction* action, const QJsonObject& item, const QFont& baseFont)
{
    applyItemIcon(action, item);
    applyItemFont(action, item, baseFont);
    applyItemColors(action, item);
    const QString tooltip = item.value(QLatin1String("tooltip")).toString();
    if (!tooltip.isEmpty())
        action->setToolTip(tooltip);
    const QJsonValue enabled = item.value(QLatin1String("enabled"));
    if (enabled.isBool())
        action->setEnabled(enabled.toBool());
    const QJsonValue checked = item.value(QLatin1String("checked"));
    // An item giving only "checkable" becomes checkable but starts unchecked, because
    // checked.toBool() is false when absent.
    if (checked.isBool() || item.value(QLatin1String("checkable")).isBool()) {
        action->setCheckable(true);
        action->setChecked(checked.toBool());
    }
}

void applyItemIcon(QAction* action, const QJsonObject& item)
{
    const QString text = item.value(QLatin1String("icon")).toString();
    // Checks the text length before decoding: with kMenuIconMaxBytes at 1048576, the limit is
    // (1048576 + 2) / 3 * 4 = 1398104 characters.
    if (text.isEmpty() || text.size() > kMenuIconMaxBase64)
        return;
    const QByteArray bytes = QByteArray::fromBase64(text.toLatin1());
    QPixmap pixmap;
    // The decoded size is checked against the cap again. Empty or undecodable data leaves the
    // action without an icon.
    if (!bytes.isEmpty() && bytes.size() <= kMenuIconMaxBytes && pixmap.loadFromData(bytes))
        action->setIcon(QIcon(pixmap));
}

void applyItemFont(QAction* action, const QJsonObject& item, const QFont& baseFont)
{
    QFont font = baseFont;
    const QJsonValue bold = item.value(QLatin1String("bold"));
    if (bold.isBool())
        font.setBold(bold.toBool());
    const QJsonValue italic = item.value(QLatin1String("italic"));
    if (italic.isBool())
        font.setItalic(italic.toBool());
    const QJsonValue underline = item.value(QLatin1String("underline"));
    if (underline.isBool())
        font.setUnderline(underline.toBool());
    const QString family = item.value(QLatin1String("font")).toString();
    if (!family.isEmpty())
        font.setFamily(family);
    const double size = item.value(QLatin1String("size")).toDouble();
    if (size > 0)
        font.setPointSizeF(size);
    if (size > 0 || font != baseFont)
        action->setFont(font);
}

void applyItemColors(QAction* action, const QJsonObject& item)
{
    const QString colorName = item.value(QLatin1String("color")).toString();
    // An invalid or missing colour name falls back to the role colour; the background has no such
    // fallback.
    QColor text = colorName.isEmpty() ? QColor() : QColor(colorName);
    if (!text.isValid())
        text = roleColor(item.value(QLatin1String("role")).toString());
    if (text.isValid())
        action->setProperty(kFgProperty, text);
    const QString bgName = item.value(QLatin1String("bg")).toString();
    const QColor background = bgName.isEmpty() ? QColor() : QColor(bgName);
    if (background.isValid())
        action->setProperty(kBgProperty, background);
}

QColor roleColor(const QString& role)
{
    // Role names match without regard to case, two names per colour; an unknown role gives an
    // invalid colour, so no colour is set.
    const QString r = role.toLower();
    if (r == QLatin1String("danger") || r == QLatin1String("error"))
        return QColor(229, 57, 53, 255);
    if (r == QLatin1String("success") || r == QLatin1String("ok"))
        return QColor(67, 160, 71, 255);
    if (r == QLatin1String("warn") || r == QLatin1String("warning"))
        return QColor(251, 140, 0, 255);
    if (r == QLatin1String("accent") || r == QLatin1String("info"))
        return QColor(30, 136, 229, 255);
    if (r == QLatin1String("muted") || r == QLatin1String("disabled"))
        return QColor(158, 158, 158, 255);
    return QColor();
}

// Example: "Select &All..." gives "Select All". Dots are chopped before trimming, so "Copy. "
// keeps its dot and becomes "Copy.".
QString normalizeNativeText(const QString& text)
{
    QString out = text;
    out.remove(QLatin1Char('&'));
    while (out.endsWith(QLatin1Char('.')))
        out.chop(1);
    return out.trimmed();
}

const char* nativeTextKey(const QString& text)
{
    static const struct
    {
        const char* text;
        const char* key;
    } kEditCommands[] = {{"Cut", "ctxmenu.cut"},
                         {"Copy", "ctxmenu.copy"},
                         {"Paste", "ctxmenu.paste"},
                         {"Delete", "ctxmenu.delete"},
                         {"Select All", "ctxmenu.selectAll"}};
    // Normalizes again so callers may pass raw text. The returned pointer is into a static table
    // and stays valid for the program's lifetime.
    const QString normalized = normalizeNativeText(text);
    for (const auto& command : kEditCommands) {
        if (normalized.compare(QLatin1String(command.text), Qt::CaseInsensitive) == 0)
            return command.key;
    }
    return nullptr;
}

} // namespace kelm
