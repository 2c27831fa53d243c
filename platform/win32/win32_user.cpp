/*
 * Models the user32 and GDI calls the program makes, entirely in memory. Windows, menus, event
 * hooks, device contexts and bitmaps exist only as entries in one User32 state, reached through
 * u() and guarded by its single mutex. Each API call locks that mutex, checks its handles with
 * find or menu, and either changes the maps or appends to the records that the kelm::win32test
 * functions take. Handles of every kind come from one counter. Calls that run hook procedures or
 * call other locking functions release the lock first, because one thread cannot take the mutex
 * twice; no window procedure ever runs.
 */
#include "platform/win32/win32_modules.h"
#include "platform/win32/win32_testing.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <time.h>
#include <utility>

namespace {

// A node of the window tree. There is no frame, so the client area is the whole rect, and its
// top-left corner is the client origin.
struct Window
{
    HWND parent = nullptr;
    // link inserts at the front, so the most recently created or reparented window is on top.
    std::vector<HWND> children; // z-order, topmost first
    std::wstring className;
    RECT rect{}; // in the parent's client coordinates
    bool visible = false;
    DWORD threadId = 0;
    // Set by setWindowPainter; PrintWindow calls it for each pixel it renders.
    std::function<std::uint32_t(int, int)> painter;
};

struct MenuItem
{
    // Holds only the MF_SEPARATOR bit of the flags given to AppendMenuW.
    UINT type = 0;
    UINT state = 0;
    // A command id for ordinary items; stays 0 for popup items, which carry submenu instead.
    UINT id = 0;
    HMENU submenu = nullptr;
    std::wstring text;
};

struct Hook
{
    DWORD eventMin;
    DWORD eventMax;
    WINEVENTPROC proc;
    DWORD processId;
    DWORD threadId;
    DWORD flags;
    // The thread that called SetWinEventHook. An event raised on this thread is delivered at once,
    // while one raised on any other thread is queued for pumpWinEvents.
    DWORD ownerThread;
};

struct PendingEvent
{
    HWINEVENTHOOK hook;
    // The procedure is copied out of the hook so the event can be delivered after the lock is
    // released, even if the hook is removed meanwhile.
    WINEVENTPROC proc;
    DWORD ownerThread;
    DWORD event;
    HWND window;
    LONG objectId;
    LONG childId;
    DWORD eventThread;
    DWORD time;
};

// A fresh DC holds the system's 1x1 stock bitmap.
const HGDIOBJ kStockBitmap = reinterpret_cast<HGDIOBJ>(std::uintptr_t(0x10020));

struct Dc
{
    HGDIOBJ selected = kStockBitmap;
    // True for CreateCompatibleDC. ReleaseDC accepts only the GetDC kind and DeleteDC only the
    // memory kind.
    bool memory = false;
};

struct Bitmap
{
    LONG width = 0;
    LONG height = 0; // negative: top-down rows
    // width * |height| 32-bit pixels, zeroed on creation.
    std::vector<std::uint32_t> pixels;
};

struct User32
{
    std::mutex mutex;
    // Present in windows so that it can hold the top-level windows as children, but find never
    // returns it.
    const HWND desktop = reinterpret_cast<HWND>(std::uintptr_t(0x10010));
    // One counter serves windows, menus, hooks, DCs and bitmaps, so no two objects of any kind
    // share a handle. The first handle given out is 0x20004.
    std::uintptr_t nextHandle = 0x20000;
    std::map<HWND, Window> windows;
    std::map<HMENU, std::vector<MenuItem>> menus;
    std::map<HWINEVENTHOOK, Hook> hooks;
    std::vector<PendingEvent> pending;
    std::map<HDC, Dc> dcs;
    std::map<HGDIOBJ, Bitmap> bitmaps;
    HWND foreground = nullptr;
    HWND focus = nullptr;
    HWND capture = nullptr;
    POINT cursor{0, 0};
    std::map<int, bool> keys;
    std::vector<kelm::win32test::MessageRecord> messages;
    std::vector<TRACKMOUSEEVENT> tracks;
    std::vector<kelm::win32test::PopupMenuCall> popups;
    UINT popupChoice = 0;
    bool printWindowFails = false;

    User32() { windows[desktop].visible = true; }

    template <typename H> H newHandle()
    {
        // Increments before returning, so handles go up in steps of 4.
        nextHandle += 4;
        return reinterpret_cast<H>(nextHandle);
    }
    Window* find(HWND h)
    {
        auto it = windows.find(h);
        // Returns null for the desktop as well as for unknown handles, so every call that relies
        // on find rejects the desktop.
        return it == windows.end() || h == desktop ? nullptr : &it->second;
    }
    std::vector<MenuItem>* menu(HMENU m)
    {
        auto it = menus.find(m);
        return it == menus.end() ? nullptr : &it->second;
    }
    // Sums the rect offsets from h up to the top level; a null or desktop handle gives (0, 0). For
    // a top-level window at (100, 50) with a child at (10, 20), origin(child) is (110, 70).
    POINT origin(HWND h) // client origin in screen coordinates
    {
        POINT p{0, 0};
        for (Window* w = find(h); w; w = find(w->parent)) {
            p.x += w->rect.left;
            p.y += w->rect.top;
        }
        return p;
    }
    // True when ancestor is the parent of h or of any window above it, at any depth. h itself does
    // not count, and a null h gives false.
    bool isDescendant(HWND ancestor, HWND h)
    {
        for (Window* w = find(h); w; w = find(w->parent)) {
            if (w->parent == ancestor)
                return true;
        }
        return false;
    }
    void link(HWND h, HWND parent)
    {
        // A null parent means the desktop.
        windows[parent ? parent : desktop].children.insert(
            windows[parent ? parent : desktop].children.begin(), h);
    }
    void unlink(HWND h, HWND parent)
    {
        auto& siblings = windows[parent ? parent : desktop].children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), h), siblings.end());
    }
    // The caller must hold the mutex. Children are destroyed before their parent, and any
    // foreground, focus or capture set to h is cleared. No messages are recorded.
    void destroy(HWND h)
    {
        Window* w = find(h);
        if (!w)
            return;
        // A copy is taken because each recursive call unlinks the child from w->children while the
        // loop runs.
        const std::vector<HWND> children = w->children;
        for (HWND c : children)
            destroy(c);
        unlink(h, windows[h].parent);
        for (HWND* state : {&foreground, &focus, &capture}) {
            if (*state == h)
                *state = nullptr;
        }
        windows.erase(h);
    }
};

User32& u()
{
    static User32* state = new User32; // outlives static destructors of callers
    return *state;
}

// Reads the system monotonic clock directly, so freezeClock and advanceClock do not move WinEvent
// time stamps.
DWORD nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return DWORD(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

void record(HWND window, UINT message, WPARAM wParam, LPARAM lParam, bool posted)
{
    // The caller must hold the mutex.
    u().messages.push_back({window, message, wParam, lParam, posted});
}

} // namespace

// Only the class name, WS_VISIBLE, rect, and parent are kept; the other arguments are ignored. The
// rect is relative to the parent's client area, and the window records the calling thread as its
// owner.
HWND WINAPI CreateWindowExW(DWORD, LPCWSTR className, LPCWSTR, DWORD style, int x, int y, int width,
                            int height, HWND parent, HMENU, HINSTANCE, LPVOID)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    if (parent && !u().find(parent)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HWND h = u().newHandle<HWND>();
    Window& w = u().windows[h];
    w.parent = parent;
    w.className = className ? className : L"";
    w.rect = RECT{x, y, x + width, y + height};
    w.visible = (style & WS_VISIBLE) != 0;
    w.threadId = GetCurrentThreadId();
    u().link(h, parent);
    return h;
}

BOOL WINAPI DestroyWindow(HWND window)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    if (!u().find(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    u().destroy(window);
    return TRUE;
}

BOOL WINAPI IsWindow(HWND window)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    // The desktop counts as a window here, although find rejects it.
    return window && (window == u().desktop || u().find(window)) ? TRUE : FALSE;
}

BOOL WINAPI IsWindowVisible(HWND window)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    // Visible only when it and every ancestor have the visible style.
    Window* w = u().find(window);
    if (!w)
        return FALSE;
    for (; w; w = u().find(w->parent)) {
        if (!w->visible)
            return FALSE;
    }
    return TRUE;
}

BOOL WINAPI ShowWindow(HWND window, int command)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    Window* w = u().find(window);
    if (!w)
        return FALSE;
    const bool was = w->visible;
    // Every command except SW_HIDE shows the window. The result is the visibility before the call,
    // and no messages are recorded.
    w->visible = command != SW_HIDE;
    return was ? TRUE : FALSE;
}

BOOL WINAPI IsChild(HWND parent, HWND window)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    return parent && u().isDescendant(parent, window) ? TRUE : FALSE;
}

HWND WINAPI GetParent(HWND window)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    Window* w = u().find(window);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return w->parent;
}

HWND WINAPI SetParent(HWND window, HWND newParent)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    Window* w = u().find(window);
    // A window cannot become its own parent or a child of its own descendant. That would form a
    // cycle, and origin and isDescendant would then never end.
    if (!w || (newParent && !u().find(newParent)) || window == newParent ||
        u().isDescendant(window, newParent)) {
        SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HWND old = w->parent;
    u().unlink(window, old);
    // The rect is not adjusted, so the window keeps the same offsets within its new parent.
    w->parent = newParent;
    u().link(window, newParent);
    return old ? old : u().desktop;
}

HWND WINAPI GetAncestor(HWND window, UINT flags)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    Window* w = u().find(window);
    if (!w)
        return nullptr;
    if (flags == GA_PARENT)
        return w->parent ? w->parent : u().desktop;
    // Every flag other than GA_PARENT walks up to the top-level window.
    HWND h = window;
    while (u().find(h)->parent)
        h = u().find(h)->parent;
    return h;
}

HWND WINAPI GetWindow(HWND window, UINT command)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    // Looks in the map directly rather than through find, so the desktop is accepted and GW_CHILD
    // on it gives the topmost top-level window.
    auto it = u().windows.find(window);
    if (it == u().windows.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (command == GW_CHILD)
        return it->second.children.empty() ? nullptr : it->second.children.front();
    if (window == u().desktop || command == GW_OWNER)
        return nullptr;
    const auto& siblings = u().windows[it->second.parent ? it->second.parent : u().desktop].children;
    // Example: with siblings [C, B, A], C being the newest, GW_HWNDNEXT of C gives B, while
    // GW_HWNDPREV of C and GW_HWNDNEXT of A give null.
    const auto pos = std::find(siblings.begin(), siblings.end(), window) - siblings.begin();
    switch (command) {
    case GW_HWNDFIRST:
        return siblings.front();
    case GW_HWNDLAST:
        return siblings.back();
    case GW_HWNDNEXT:
        return std::size_t(pos + 1) < siblings.size() ? siblings[pos + 1] : nullptr;
    case GW_HWNDPREV:
        return pos > 0 ? siblings[pos - 1] : nullptr;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

HWND WINAPI GetDesktopWindow()
{
    return u().desktop;
}

int WINAPI GetClassNameW(HWND window, LPWSTR className, int maxCount)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    Window* w = u().find(window);
    if (!w || !className || maxCount <= 0) {
        SetLastError(w ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Truncated to fit, always terminated, as the system does.
    const std::size_t n = std::min<std::size_t>(w->className.size(), std::size_t(maxCount - 1));
    std::wmemcpy(className, w->className.data(), n);
    className[n] = 0;
    return int(n);
}

BOOL WINAPI GetWindowRect(HWND window, LPRECT rect)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    Window* w = u().find(window);
    if (!w || !rect) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Only the parent's origin is added, because the window's own rect is already relative to its
    // parent; for a top-level window the origin is (0, 0).
    const POINT o = u().origin(w->parent);
    *rect = RECT{w->rect.left + o.x, w->rect.top + o.y, w->rect.right + o.x, w->rect.bottom + o.y};
    return TRUE;
}

BOOL WINAPI GetClientRect(HWND window, LPRECT rect)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    Window* w = u().find(window);
    if (!w || !rect) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    *rect = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return TRUE;
}

BOOL WINAPI MoveWindow(HWND window, int x, int y, int width, int height, BOOL)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    Window* w = u().find(window);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The coordinates are relative to the parent. The repaint flag is ignored and nothing is
    // recorded.
    w->rect = RECT{x, y, x + width, y + height};
    return TRUE;
}

BOOL WINAPI ScreenToClient(HWND window, LPPOINT point)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    if (!u().find(window) || !point)
        return FALSE;
    const POINT o = u().origin(window);
    point->x -= o.x;
    point->y -= o.y;
    return TRUE;
}

BOOL WINAPI ClientToScreen(HWND window, LPPOINT point)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    if (!u().find(window) || !point)
        return FALSE;
    const POINT o = u().origin(window);
    point->x += o.x;
    point->y += o.y;
    return TRUE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND window, LPDWORD processId)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    Window* w = u().find(window);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    // Every window belongs to this process.
    if (processId)
        *processId = GetCurrentProcessId();
    return w->threadId;
}

HWND WINAPI GetForegroundWindow()
{
    std::lock_guard<std::mutex> lock(u().mutex);
    return u().foreground;
}

BOOL WINAPI SetForegroundWindow(HWND window)
{
    // Called before taking the lock, because GetAncestor takes the lock itself.
    HWND root = GetAncestor(window, GA_ROOT);
    if (!root)
        return FALSE;
    {
        std::lock_guard<std::mutex> lock(u().mutex);
        if (u().foreground == root)
            return TRUE;
        u().foreground = root;
    }
    // Raised after the lock is released, because raiseWinEvent takes the lock and may call hooks
    // of this thread at once. The event is raised only when the foreground actually changes.
    kelm::win32test::raiseWinEvent(EVENT_SYSTEM_FOREGROUND, root);
    return TRUE;
}

HWND WINAPI GetFocus()
{
    std::lock_guard<std::mutex> lock(u().mutex);
    return u().focus;
}

HWND WINAPI SetFocus(HWND window)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    if (window && !u().find(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HWND old = u().focus;
    if (old == window)
        return old;
    // Recorded as sent messages in this order, each naming the other window. Moving focus from A
    // to B gives WM_KILLFOCUS to A with wParam B, then WM_SETFOCUS to B with wParam A.
    if (old)
        record(old, WM_KILLFOCUS, WPARAM(window), 0, false);
    u().focus = window;
    if (window)
        record(window, WM_SETFOCUS, WPARAM(old), 0, false);
    return old;
}

HWND WINAPI GetCapture()
{
    std::lock_guard<std::mutex> lock(u().mutex);
    return u().capture;
}

HWND WINAPI SetCapture(HWND window)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    HWND old = u().capture;
    // An unknown or null window clears the capture; the previous capture is returned either way.
    u().capture = u().find(window) ? window : nullptr;
    return old;
}

BOOL WINAPI ReleaseCapture()
{
    std::lock_guard<std::mutex> lock(u().mutex);
    u().capture = nullptr;
    return TRUE;
}

BOOL WINAPI GetCursorPos(LPPOINT point)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    if (!point)
        return FALSE;
    *point = u().cursor;
    return TRUE;
}

BOOL WINAPI SetCursorPos(int x, int y)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    u().cursor = POINT{x, y};
    return TRUE;
}

SHORT WINAPI GetKeyState(int virtualKey)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    auto it = u().keys.find(virtualKey);
    // Only the pressed bit is reported; the toggle bit is never set.
    return it != u().keys.end() && it->second ? SHORT(0x8000) : SHORT(0);
}

BOOL WINAPI PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    // A null window is accepted as a message to the thread. Either way the message is only
    // recorded and never delivered.
    if (window && !u().find(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    record(window, message, wParam, lParam, true);
    return TRUE;
}

LRESULT WINAPI SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    if (!u().find(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    record(window, message, wParam, lParam, false);
    // No window procedure runs, so the result is always 0.
    return 0;
}

BOOL WINAPI TrackMouseEvent(LPTRACKMOUSEEVENT track)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    if (!track || track->cbSize != sizeof(TRACKMOUSEEVENT) || !u().find(track->hwndTrack)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    u().tracks.push_back(*track);
    return TRUE;
}

HWINEVENTHOOK WINAPI SetWinEventHook(DWORD eventMin, DWORD eventMax, HMODULE, WINEVENTPROC proc,
                                     DWORD processId, DWORD threadId, DWORD flags)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    if (!proc || eventMin > eventMax) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HWINEVENTHOOK h = u().newHandle<HWINEVENTHOOK>();
    // The module handle is ignored. The calling thread becomes the owner that decides how events
    // reach the hook.
    u().hooks[h] = Hook{eventMin, eventMax, proc, processId, threadId, flags, GetCurrentThreadId()};
    return h;
}

BOOL WINAPI UnhookWinEvent(HWINEVENTHOOK hook)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    if (!u().hooks.erase(hook))
        return FALSE;
    // Events queued for it are not delivered any more.
    auto& p = u().pending;
    p.erase(std::remove_if(p.begin(), p.end(), [&](const PendingEvent& e) { return e.hook == hook; }),
            p.end());
    return TRUE;
}

HMENU WINAPI CreateMenu()
{
    std::lock_guard<std::mutex> lock(u().mutex);
    HMENU m = u().newHandle<HMENU>();
    // operator[] creates the empty item list. Popup and bar menus share one store.
    u().menus[m];
    return m;
}

HMENU WINAPI CreatePopupMenu()
{
    return CreateMenu();
}

BOOL WINAPI DestroyMenu(HMENU menu)
{
    std::vector<HMENU> submenus;
    {
        std::lock_guard<std::mutex> lock(u().mutex);
        // Submenu handles are collected under the lock, and the recursion runs after it is
        // released because DestroyMenu locks again. If a submenu is already gone, that inner call
        // fails, but this call still returns TRUE.
        auto* items = u().menu(menu);
        if (!items) {
            SetLastError(ERROR_INVALID_MENU_HANDLE);
            return FALSE;
        }
        for (const MenuItem& i : *items) {
            if (i.submenu)
                submenus.push_back(i.submenu);
        }
        u().menus.erase(menu);
    }
    for (HMENU s : submenus)
        DestroyMenu(s);
    return TRUE;
}

BOOL WINAPI AppendMenuW(HMENU menu, UINT flags, UINT_PTR idOrSubmenu, LPCWSTR text)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    auto* items = u().menu(menu);
    if (!items) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    MenuItem item;
    item.type = flags & MF_SEPARATOR;
    item.state = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED);
    if (flags & MF_POPUP)
        item.submenu = reinterpret_cast<HMENU>(idOrSubmenu);
    else
        item.id = UINT(idOrSubmenu);
    if (!(flags & MF_SEPARATOR) && text)
        item.text = text;
    items->push_back(item);
    return TRUE;
}

int WINAPI GetMenuItemCount(HMENU menu)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    auto* items = u().menu(menu);
    if (!items) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return -1;
    }
    return int(items->size());
}

BOOL WINAPI GetMenuItemInfoW(HMENU menu, UINT item, BOOL byPosition, LPMENUITEMINFOW info)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    auto* items = u().menu(menu);
    if (!items) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    if (!info || info->cbSize != sizeof(MENUITEMINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const MenuItem* found = nullptr;
    if (byPosition) {
        if (item < items->size())
            found = &(*items)[item];
    } else {
        for (const MenuItem& i : *items) {
            // Submenus and separators are skipped, and the first item with a matching id wins.
            if (!i.submenu && !(i.type & MFT_SEPARATOR) && i.id == item) {
                found = &i;
                break;
            }
        }
    }
    if (!found) {
        SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return FALSE;
    }
    if (info->fMask & (MIIM_FTYPE | MIIM_TYPE))
        info->fType = found->type;
    if (info->fMask & MIIM_STATE)
        info->fState = found->state;
    if (info->fMask & MIIM_ID)
        info->wID = found->id;
    if (info->fMask & MIIM_SUBMENU)
        info->hSubMenu = found->submenu;
    if (info->fMask & (MIIM_STRING | MIIM_TYPE)) {
        // Two calls: without a buffer cch receives the text length; with one,
        // at most cch - 1 characters and a terminating zero are copied and
        // cch receives the number copied.
        const std::size_t length = found->text.size();
        if (!info->dwTypeData || info->cch == 0) {
            info->cch = UINT(length);
        } else {
            // Example: for "Open" with cch 3, this copies "Op" plus a zero and sets cch to 2.
            const std::size_t n = std::min<std::size_t>(length, info->cch - 1);
            std::wmemcpy(info->dwTypeData, found->text.data(), n);
            info->dwTypeData[n] = 0;
            info->cch = UINT(n);
        }
    }
    return TRUE;
}

BOOL WINAPI TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND window, const RECT*)
{
    UINT choice;
    HWND popup;
    {
        std::lock_guard<std::mutex> lock(u().mutex);
        if (!u().menu(menu)) {
            SetLastError(ERROR_INVALID_MENU_HANDLE);
            return FALSE;
        }
        if (!u().find(window)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        u().popups.push_back({menu, flags, x, y, window});
        choice = u().popupChoice;
        // The menu shows in a window of its own system class while it is open.
        popup = u().newHandle<HWND>();
        Window& w = u().windows[popup];
        w.className = L"#32768";
        w.visible = true;
        w.threadId = GetCurrentThreadId();
        w.rect = RECT{x, y, x + 120, y + 80};
        u().link(popup, nullptr);
    }
    // Raised outside the lock because hook procedures of this thread run at once and may call back
    // into the API.
    kelm::win32test::raiseWinEvent(EVENT_SYSTEM_MENUPOPUPSTART, popup, OBJID_CLIENT);
    kelm::win32test::raiseWinEvent(EVENT_SYSTEM_MENUPOPUPEND, popup, OBJID_CLIENT);
    {
        std::lock_guard<std::mutex> lock(u().mutex);
        u().destroy(popup);
        // A WM_COMMAND is posted only when the caller did not ask for the command back, did not
        // suppress notification, and a choice is set. With TPM_RETURNCMD the chosen command is
        // returned instead, or 0 for none.
        if (!(flags & TPM_RETURNCMD) && !(flags & TPM_NONOTIFY) && choice)
            record(window, WM_COMMAND, choice, 0, true);
    }
    if (flags & TPM_RETURNCMD)
        return BOOL(choice);
    return TRUE;
}

HDC WINAPI GetDC(HWND window)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    // A null window gives a DC for the screen. Each call makes a new DC holding the stock bitmap.
    if (window && !u().find(window))
        return nullptr;
    HDC dc = u().newHandle<HDC>();
    u().dcs[dc] = Dc{};
    return dc;
}

int WINAPI ReleaseDC(HWND, HDC dc)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    auto it = u().dcs.find(dc);
    if (it == u().dcs.end() || it->second.memory)
        return 0;
    u().dcs.erase(it);
    return 1;
}

HDC WINAPI CreateCompatibleDC(HDC)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    HDC dc = u().newHandle<HDC>();
    u().dcs[dc] = Dc{kStockBitmap, true};
    return dc;
}

BOOL WINAPI DeleteDC(HDC dc)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    auto it = u().dcs.find(dc);
    if (it == u().dcs.end() || !it->second.memory)
        return FALSE;
    u().dcs.erase(it);
    return TRUE;
}

HBITMAP WINAPI CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits, HANDLE, DWORD)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    if (bits)
        *bits = nullptr;
    // Only 32-bit BI_RGB bitmaps with DIB_RGB_COLORS, a positive width and a non-zero height are
    // accepted.
    if (!info || info->bmiHeader.biSize < sizeof(BITMAPINFOHEADER) || usage != DIB_RGB_COLORS ||
        info->bmiHeader.biBitCount != 32 || info->bmiHeader.biCompression != BI_RGB ||
        info->bmiHeader.biWidth <= 0 || info->bmiHeader.biHeight == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HBITMAP h = u().newHandle<HBITMAP>();
    Bitmap& b = u().bitmaps[h];
    b.width = info->bmiHeader.biWidth;
    b.height = info->bmiHeader.biHeight;
    // Example: width 4 and height -3 give 12 zeroed pixels in top-down rows. The vector is never
    // resized later, so the bits pointer stays valid until the bitmap is deleted.
    b.pixels.assign(std::size_t(b.width) * std::size_t(std::abs(b.height)), 0u);
    if (bits)
        *bits = b.pixels.data();
    return h;
}

HGDIOBJ WINAPI SelectObject(HDC dc, HGDIOBJ object)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    auto it = u().dcs.find(dc);
    // Only the stock bitmap or a bitmap made here can be selected. The result is the previous
    // selection, which the caller can select back.
    if (it == u().dcs.end() || (object != kStockBitmap && !u().bitmaps.count(object)))
        return nullptr;
    return std::exchange(it->second.selected, object);
}

BOOL WINAPI DeleteObject(HGDIOBJ object)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    // Refused while any DC still holds the object. The stock bitmap is never in bitmaps, so
    // deleting it also returns FALSE.
    for (auto& dc : u().dcs) {
        if (dc.second.selected == object)
            return FALSE; // still selected into a DC
    }
    return u().bitmaps.erase(object) ? TRUE : FALSE;
}

BOOL WINAPI GdiFlush()
{
    return TRUE;
}

BOOL WINAPI PrintWindow(HWND window, HDC dc, UINT)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    Window* w = u().find(window);
    auto it = u().dcs.find(dc);
    if (!w || it == u().dcs.end() || u().printWindowFails) {
        SetLastError(w ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    auto bitmap = u().bitmaps.find(it->second.selected);
    if (bitmap == u().bitmaps.end())
        return FALSE;
    Bitmap& b = bitmap->second;
    const int rows = std::abs(b.height);
    // Only the overlap of the bitmap and the window is drawn; bitmap pixels outside it keep their
    // old values.
    const int width = std::min<int>(b.width, w->rect.right - w->rect.left);
    const int height = std::min<int>(rows, w->rect.bottom - w->rect.top);
    for (int y = 0; y < height; ++y) {
        // Example: with height 3, which is bottom-up, window row 0 goes to pixel row 2. The mask
        // clears the top byte of each painted pixel.
        const int row = b.height < 0 ? y : rows - 1 - y; // bottom-up unless the height is negative
        for (int x = 0; x < width; ++x)
            b.pixels[std::size_t(row) * std::size_t(b.width) + x] =
                w->painter ? w->painter(x, y) & 0xFFFFFF : 0;
    }
    return TRUE;
}

namespace kelm::win32test {

HWND adoptWindow(std::uint64_t handle, HWND parent, const wchar_t* className, RECT rect, bool visible)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    HWND h = reinterpret_cast<HWND>(std::uintptr_t(handle));
    // Refuses a null handle, a handle already in the tree, and an unknown parent.
    if (!h || u().windows.count(h) || (parent && !u().find(parent)))
        return nullptr;
    Window& w = u().windows[h];
    w.parent = parent;
    w.className = className ? className : L"";
    w.rect = rect;
    w.visible = visible;
    w.threadId = GetCurrentThreadId();
    u().link(h, parent);
    return h;
}

void resetUser32()
{
    std::lock_guard<std::mutex> lock(u().mutex);
    // nextHandle is not reset, so handles keep rising across tests, and the desktop is recreated
    // as the only window.
    User32& s = u();
    s.windows.clear();
    s.windows[s.desktop].visible = true;
    s.menus.clear();
    s.hooks.clear();
    s.pending.clear();
    s.dcs.clear();
    s.bitmaps.clear();
    s.foreground = s.focus = s.capture = nullptr;
    s.cursor = POINT{0, 0};
    s.keys.clear();
    s.messages.clear();
    s.tracks.clear();
    s.popups.clear();
    s.popupChoice = 0;
    s.printWindowFails = false;
}

void setKeyDown(int virtualKey, bool down)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    u().keys[virtualKey] = down;
}

std::vector<MessageRecord> takeMessages()
{
    std::lock_guard<std::mutex> lock(u().mutex);
    // Returns the records and leaves the list empty, so each record is returned once.
    return std::exchange(u().messages, {});
}

std::vector<TRACKMOUSEEVENT> takeTrackMouseEvents()
{
    std::lock_guard<std::mutex> lock(u().mutex);
    return std::exchange(u().tracks, {});
}

int raiseWinEvent(DWORD event, HWND window, LONG objectId, LONG childId)
{
    const DWORD self = GetCurrentThreadId();
    std::vector<PendingEvent> now;
    {
        std::lock_guard<std::mutex> lock(u().mutex);
        for (const auto& [handle, hook] : u().hooks) {
            if (event < hook.eventMin || event > hook.eventMax)
                continue;
            // processId and threadId filters apply only when non-zero. Every hook lives in this
            // process, so WINEVENT_SKIPOWNPROCESS always excludes the hook.
            if ((hook.processId && hook.processId != GetCurrentProcessId()) ||
                (hook.threadId && hook.threadId != self) || (hook.flags & WINEVENT_SKIPOWNPROCESS) ||
                ((hook.flags & WINEVENT_SKIPOWNTHREAD) && hook.ownerThread == self))
                continue;
            PendingEvent e{handle,  hook.proc, hook.ownerThread, event, window, objectId,
                           childId, self,      nowMs()};
            // Hooks owned by the raising thread go into now and are called after the lock is
            // released. All others wait in pending, in the order they were raised, until their
            // owner thread calls pumpWinEvents.
            if (hook.ownerThread == self)
                now.push_back(e);
            else
                u().pending.push_back(e);
        }
    }
    for (const PendingEvent& e : now)
        e.proc(e.hook, e.event, e.window, e.objectId, e.childId, e.eventThread, e.time);
    return int(now.size());
}

int pumpWinEvents()
{
    const DWORD self = GetCurrentThreadId();
    std::vector<PendingEvent> mine;
    {
        std::lock_guard<std::mutex> lock(u().mutex);
        auto& p = u().pending;
        // stable_partition keeps the order of both groups, so this thread gets its events in
        // raising order and other threads' events stay in order.
        auto split = std::stable_partition(p.begin(), p.end(),
                                           [&](const PendingEvent& e) { return e.ownerThread != self; });
        mine.assign(split, p.end());
        p.erase(split, p.end());
    }
    // Called outside the lock, so hook procedures may call any of these functions.
    for (const PendingEvent& e : mine)
        e.proc(e.hook, e.event, e.window, e.objectId, e.childId, e.eventThread, e.time);
    return int(mine.size());
}

void setPopupMenuChoice(UINT command)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    u().popupChoice = command;
}

std::vector<PopupMenuCall> takePopupMenuCalls()
{
    std::lock_guard<std::mutex> lock(u().mutex);
    return std::exchange(u().popups, {});
}

void setWindowPainter(HWND window, std::function<std::uint32_t(int x, int y)> painter)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    // A painter for an unknown window is dropped.
    if (Window* w = u().find(window))
        w->painter = std::move(painter);
}

void setPrintWindowFails(bool fail)
{
    std::lock_guard<std::mutex> lock(u().mutex);
    u().printWindowFails = fail;
}

} // namespace kelm::win32test

KELM_WIN32_EXPORT("user32.dll", GetForegroundWindow);
KELM_WIN32_EXPORT("user32.dll", GetFocus);
KELM_WIN32_EXPORT("user32.dll", GetCapture);
KELM_WIN32_EXPORT("user32.dll", GetMenuItemCount);
KELM_WIN32_EXPORT("user32.dll", GetMenuItemInfoW);
KELM_WIN32_EXPORT("user32.dll", GetWindow);
KELM_WIN32_EXPORT("user32.dll", GetClassNameW);
KELM_WIN32_EXPORT("user32.dll", PostMessageW);
KELM_WIN32_EXPORT("user32.dll", SendMessageW);
KELM_WIN32_EXPORT("user32.dll", SetWinEventHook);
KELM_WIN32_EXPORT("user32.dll", TrackPopupMenu);
KELM_WIN32_EXPORT("user32.dll", UnhookWinEvent);
KELM_WIN32_EXPORT("user32.dll", CreateWindowExW);
KELM_WIN32_EXPORT("user32.dll", DestroyWindow);
KELM_WIN32_EXPORT("user32.dll", MoveWindow);
KELM_WIN32_EXPORT("user32.dll", CreatePopupMenu);
KELM_WIN32_EXPORT("user32.dll", AppendMenuW);
KELM_WIN32_EXPORT("user32.dll", DestroyMenu);
KELM_WIN32_EXPORT("user32.dll", SetFocus);
KELM_WIN32_EXPORT("user32.dll", ReleaseCapture);
KELM_WIN32_EXPORT("user32.dll", TrackMouseEvent);
