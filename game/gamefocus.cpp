/*
 * Locates the Flash player's native window inside the main window and catches shortcut keys aimed
 * at it. findGameWindow prefers the child that FocusTracker last saw take a key or button press,
 * and otherwise scores the whole native tree through searchFlashWindow. describeWindowTree prints
 * the same tree for logs. NativeShortcutFilter turns Ctrl, Alt and function-key presses anywhere
 * under its top window into Qt key sequences for a handler, and swallows the ones the handler
 * takes.
 */
#include "game/gamefocus.h"

#include "platform/windowmessage.h"
#include <QWidget>

namespace kelm::gamefocus {
namespace {

QString classOf(HWND window)
{
    return windowClassName(quint64(reinterpret_cast<quintptr>(window)));
}

QString hexHandle(HWND window)
{
    return QString::number(quint64(reinterpret_cast<quintptr>(window)), 16);
}

struct Candidate
{
    HWND window = nullptr;
    QString className;
    int depth = 0;
    int score = -1;
    qint64 area = 0;
};

constexpr int kMaxDepth = 6;

// Depth-first walk over every native descendant down to kMaxDepth. A known Flash class scores 2,
// and any other visible, non-Qt window of at least 40x40 scores 1. The higher score wins, then the
// deeper window, then the larger area. So a 400x300 window at depth 3 beats an 800x600 one at
// depth 2 with the same score. best starts at score -1, so the first candidate always takes it.
void searchFlashWindow(HWND parent, int depth, Candidate& best)
{
    if (depth > kMaxDepth)
        return;
    for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        const QString cls = classOf(child);
        RECT r{};
        GetWindowRect(child, &r);
        const qint64 w = qint64(r.right) - r.left;
        const qint64 h = qint64(r.bottom) - r.top;
        int score = -1;
        if (isFlashWindowClass(cls))
            score = 2;
        else if (IsWindowVisible(child) && !isQtWindowClass(cls) && w >= 40 && h >= 40)
            score = 1;
        if (score >= 0) {
            const qint64 area = w * h;
            const bool better = score > best.score || (score == best.score && depth > best.depth) ||
                                (score == best.score && depth == best.depth && area > best.area);
            if (better)
                best = Candidate{child, cls, depth, score, area};
        }
        searchFlashWindow(child, depth + 1, best);
    }
}

// Writes one line per native descendant: handle, class, size and visibility, indented 2*depth+2
// spaces. It stops at the same kMaxDepth as the search.
void dumpWindowTree(HWND parent, int depth, QString& out)
{
    if (depth > kMaxDepth)
        return;
    for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        RECT r{};
        GetWindowRect(child, &r);
        out += QStringLiteral("%1hwnd=0x%2 class='%3' %4x%5 %6\n")
                   .arg(QString(2 * depth + 2, QLatin1Char(' ')), hexHandle(child), classOf(child))
                   .arg(qint64(r.right) - r.left)
                   .arg(qint64(r.bottom) - r.top)
                   .arg(IsWindowVisible(child) ? QStringLiteral("visible") : QStringLiteral("hidden"));
        dumpWindowTree(child, depth + 1, out);
    }
}

// internalWinId is 0 while the widget has no native window, so lookups here never force one to be
// created. windowHandle below uses winId, which does.
HWND existingHandle(QWidget* widget)
{
    return widget ? reinterpret_cast<HWND>(widget->internalWinId()) : nullptr;
}

} // namespace

HWND windowHandle(QWidget* widget)
{
    return widget ? reinterpret_cast<HWND>(widget->winId()) : nullptr;
}

bool isQtWindowClass(const QString& className)
{
    // Needs a Qt prefix plus QWindow somewhere in the name; such windows are left out of scoring
    // and of focus tracking.
    return className.startsWith(QLatin1String("Qt")) && className.contains(QLatin1String("QWindow"));
}

bool isFlashWindowClass(const QString& className)
{
    static const char* const known[] = {"MacromediaFlashPlayerActiveX", "ShockwaveFlashPlugin",
                                        "WebPluginView", "GenericPluginWindowClass"};
    for (const char* k : known) {
        if (className.compare(QLatin1String(k), Qt::CaseInsensitive) == 0)
            return true;
    }
    return className.startsWith(QLatin1String("MacromediaFlash"), Qt::CaseInsensitive);
}

bool FocusTracker::nativeEventFilter(const QByteArray& eventType, void* message, long*)
{
    if (!platform::isWindowMessageEvent(eventType) || !m_top || !message)
        return false;
    const MSG* msg = static_cast<const MSG*>(message);
    if (!msg->hwnd)
        return false;
    switch (msg->message) {
    case WM_KEYDOWN:
    case WM_CHAR:
    case WM_SYSKEYDOWN:
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
        break;
    default:
        return false;
    }
    // Only strict descendants of the top window count; a press on the top window itself or outside
    // its tree is ignored.
    if (msg->hwnd == m_top || !IsChild(m_top, msg->hwnd))
        return false;
    // Qt's own windows are not recorded, so the last non-Qt child stays remembered while Qt
    // widgets are clicked.
    if (!isQtWindowClass(classOf(msg->hwnd)))
        m_lastInput = msg->hwnd;
    return false;
}

GameWindowMatch findGameWindow(QWidget* topWidget, const FocusTracker* tracker)
{
    const HWND top = existingHandle(topWidget);
    if (!top)
        return {};
    if (tracker) {
        const HWND last = tracker->lastInputChild();
        // The remembered child is used only while it still exists and still sits under the
        // tracker's top window. It is then reported as certain, at depth 0.
        if (last && IsWindow(last) && IsChild(tracker->topWindow(), last))
            return {last, classOf(last), 0, true};
    }
    Candidate best;
    searchFlashWindow(top, 0, best);
    if (!best.window)
        return {};
    return {best.window, best.className, best.depth, best.score == 2};
}

QString describeWindowTree(QWidget* topWidget)
{
    const HWND top = existingHandle(topWidget);
    if (!top)
        return QStringLiteral("(khong co HWND)");
    QString out = QStringLiteral("hwnd=0x%1 class='%2'\n").arg(hexHandle(top), classOf(top));
    dumpWindowTree(top, 0, out);
    return out;
}

} // namespace kelm::gamefocus

namespace kelm {

// Letters and digits map to themselves because Qt's codes for A-Z and 0-9 equal the virtual-key
// codes. F1..F12 map by offset, so VK_F3 gives Qt::Key_F1 + 2. F13 and above, and unlisted keys,
// give 0.
int NativeShortcutFilter::qtKeyForVirtualKey(WPARAM vk)
{
    if ((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9'))
        return int(vk);
    if (vk >= VK_F1 && vk <= VK_F12)
        return Qt::Key_F1 + int(vk - VK_F1);
    switch (vk) {
    case VK_OEM_PLUS:
        return Qt::Key_Plus;
    case VK_OEM_COMMA:
        return Qt::Key_Comma;
    case VK_OEM_MINUS:
        return Qt::Key_Minus;
    case VK_OEM_PERIOD:
        return Qt::Key_Period;
    default:
        return 0;
    }
}

bool NativeShortcutFilter::nativeEventFilter(const QByteArray& eventType, void* message, long* result)
{
    if (!platform::isWindowMessageEvent(eventType) || !m_top || !m_handler || !message)
        return false;
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)
        return false;
    if (msg->hwnd != m_top && !IsChild(m_top, msg->hwnd))
        return false;
    const WPARAM vk = msg->wParam;
    // Modifier keys pressed on their own (the VK_SHIFT..VK_MENU range) and the two further codes
    // listed never form a sequence.
    if ((vk >= VK_SHIFT && vk <= VK_MENU) || vk == 91 || vk == 92)
        return false;
    const int key = qtKeyForVirtualKey(vk);
    if (!key)
        return false;
    // The high bit of GetKeyState marks a key held at the time of this message.
    const bool ctrl = GetKeyState(VK_CONTROL) & 0x8000;
    const bool alt = GetKeyState(VK_MENU) & 0x8000;
    const bool shift = GetKeyState(VK_SHIFT) & 0x8000;
    const bool functionKey = key >= Qt::Key_F1 && key <= Qt::Key_F12;
    // A plain letter, digit or sign is typing for the game.
    if (!ctrl && !alt && !functionKey)
        return false;
    // Example: Alt+Shift+1 gives Qt::Key_1 | AltModifier | ShiftModifier. Shift alone does not
    // qualify, so Shift+A stays with the game.
    int combined = key;
    if (ctrl)
        combined |= Qt::ControlModifier;
    if (alt)
        combined |= Qt::AltModifier;
    if (shift)
        combined |= Qt::ShiftModifier;
    const bool handled = m_handler(QKeySequence(combined));
    // Returning true consumes the message, so a handled shortcut never reaches the game window.
    if (handled && result)
        *result = 0;
    return handled;
}

} // namespace kelm
