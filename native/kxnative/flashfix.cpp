/*
 * Keeps a Flash player window's mouse state in step after a context menu closes. While active, a
 * process-wide out-of-context WinEvent hook watches for popup menus ending. On the next Qt event
 * loop turn, resync picks the child window that should get mouse input and sends it button
 * releases, a cancel-mode and a fresh move or leave. setActive starts and stops the hook and
 * records the top-level window; g_window, g_active and g_hook are the state that the callback and
 * the deferred resync read. resyncNow runs the same resync at once.
 */
#include "native/kxnative/kxnative.h"
#include "platform/win32/win32.h"
#include "platform/windowclassname.h"

#include <QCoreApplication>
#include <QDebug>
#include <QTimer>

using kelm::gamefocus::windowClassName;

namespace {

// Set only by setActive; it is non-null exactly while the MENUPOPUPEND hook is installed.
HWINEVENTHOOK g_hook = nullptr;
quint64 g_window = 0;
// True only while the hook exists; the callback and the queued resync both check it, so turning
// off also cancels a resync that is already queued.
bool g_active = false;

HWND toHwnd(quint64 handle)
{
    return reinterpret_cast<HWND>(static_cast<quintptr>(handle));
}

quint64 toHandle(HWND window)
{
    return quint64(reinterpret_cast<quintptr>(window));
}

// The MacromediaFlash family matches by prefix and the other class names match exactly; every test
// ignores case.
bool isPlayerClass(const QString& name)
{
    return name.startsWith(QLatin1String("MacromediaFlash"), Qt::CaseInsensitive) ||
           name.compare(QLatin1String("ShockwaveFlashPlugin"), Qt::CaseInsensitive) == 0 ||
           name.compare(QLatin1String("WebPluginView"), Qt::CaseInsensitive) == 0 ||
           name.compare(QLatin1String("GenericPluginWindowClass"), Qt::CaseInsensitive) == 0;
}

// Children in z-order, each searched below before its next sibling; depth 0
// is the parent's children, 6 the deepest level looked at.
HWND findPlayerWindow(HWND parent, int depth)
{
    for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (isPlayerClass(windowClassName(toHandle(child))))
            return child;
        // Depth runs from 0 to 6, so a window at depth 6 is checked but its children are not:
        // seven levels in all.
        if (depth < 6) {
            if (HWND found = findPlayerWindow(child, depth + 1))
                return found;
        }
    }
    return nullptr;
}

QString hex(HWND window)
{
    return QString::number(toHandle(window), 16);
}

void resync(quint64 handle)
{
    HWND window = toHwnd(handle);
    if (!handle || !IsWindow(window))
        return;
    HWND capture = GetCapture();
    HWND focus = GetFocus();
    HWND target = nullptr;
    // Mouse capture inside the window tree wins, because that window holds a press; focus comes
    // next, but never the top window itself.
    if (capture && (capture == window || IsChild(window, capture))) {
        target = capture;
    } else if (focus && focus != window && IsChild(window, focus)) {
        // A window of Qt's own is not the player.
        const QString name = windowClassName(toHandle(focus));
        if (!(name.startsWith(QLatin1String("Qt")) && name.contains(QLatin1String("QWindow"))))
            target = focus;
    }
    // Neither capture nor focus gave a target, so the first player-class descendant in z-order is
    // used.
    if (!target)
        target = findPlayerWindow(window, 0);
    qInfo().noquote() << QStringLiteral("[flashfix] resync: target=0x%1 class='%2' capture=0x%3 focus=0x%4")
                             .arg(hex(target),
                                  target ? windowClassName(toHandle(target)).left(128)
                                         : QStringLiteral("(khong tim thay)"),
                                  hex(capture), hex(focus));
    if (!target || !IsWindow(target))
        return;

    POINT cursor{0, 0};
    GetCursorPos(&cursor);
    RECT rect{0, 0, 0, 0};
    GetWindowRect(target, &rect);
    const bool inside =
        cursor.x >= rect.left && cursor.x < rect.right && cursor.y >= rect.top && cursor.y < rect.bottom;
    // Holds the cursor's client coordinates when the cursor is over the target, else 0; e.g.
    // cursor (500,300) with the target's client origin at screen (400,250) gives (100,50).
    LPARAM position = 0;
    if (inside) {
        POINT client = cursor;
        ScreenToClient(target, &client);
        position = MAKELPARAM(client.x, client.y);
    }
    // The releases come before cancel-mode, so a drag or rollOver begun before the menu is ended.
    // WM_CANCELMODE is sent, so this call waits for it to be handled, while the posted messages
    // wait in the queue.
    ReleaseCapture();
    PostMessageW(target, WM_RBUTTONUP, 0, position);
    PostMessageW(target, WM_LBUTTONUP, 0, position);
    SendMessageW(target, WM_CANCELMODE, 0, 0);
    // Asks for a WM_MOUSELEAVE once the cursor leaves the target, so hover also ends when the
    // cursor moves out later.
    TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, target, 0};
    TrackMouseEvent(&track);
    if (inside)
        PostMessageW(target, WM_MOUSEMOVE, 0, position);
    else
        PostMessageW(target, WM_MOUSELEAVE, 0, 0);
}

void CALLBACK onMenuPopupEnd(HWINEVENTHOOK, DWORD event, HWND, LONG, LONG, DWORD, DWORD)
{
    // Checked again because the hook reports menu events from any window in this process.
    if (event != EVENT_SYSTEM_MENUPOPUPEND || !g_active)
        return;
    qInfo() << "[flashfix] menu ngu canh dong -> dong bo lai chuot (chong ket rollOver)";
    // Copied now, so the window current at queue time is resynced even if setActive later changes
    // g_window.
    const quint64 window = g_window;
    if (QCoreApplication* app = QCoreApplication::instance()) {
        // Deferred to the next event loop turn so the menu has finished closing before input is
        // faked; without an application instance nothing runs.
        QTimer::singleShot(0, app, [window] {
            if (g_active)
                resync(window);
        });
    }
}

} // namespace

namespace kelm::flashfix {

void setActive(bool on, quint64 hwnd)
{
    if (!on) {
        g_active = false;
        if (g_hook) {
            UnhookWinEvent(g_hook);
            g_hook = nullptr;
        }
        g_window = 0;
        return;
    }
    // If the hook is already on, only the recorded window changes and the existing hook is kept.
    g_window = hwnd;
    if (!g_hook) {
        g_hook = SetWinEventHook(EVENT_SYSTEM_MENUPOPUPEND, EVENT_SYSTEM_MENUPOPUPEND, nullptr,
                                 onMenuPopupEnd, GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
        if (!g_hook)
            qWarning().noquote() << QString::fromUtf8(
                "[flashfix] SetWinEventHook(MENUPOPUPEND) hỏng — hover có thể kẹt sau menu");
    }
    // Stays false when hooking failed, so the fix is fully off rather than half on.
    g_active = g_hook != nullptr;
}

bool isActive()
{
    return g_hook != nullptr;
}

void resyncNow(quint64 hwnd)
{
    resync(hwnd);
}

} // namespace kelm::flashfix
