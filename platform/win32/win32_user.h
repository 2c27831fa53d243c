/*
 * Declares the user32 and gdi32 subset as Win32-shaped constants, structs and KELM_WIN32_API
 * functions using the WINAPI calling convention. The constants carry the standard Win32 numeric
 * values and the structs keep the Win32 field order, so code written against the Windows headers
 * can pass them unchanged. Handles such as HWND, HMENU, HDC and HWINEVENTHOOK come back from one
 * call and are handed to others.
 */
#pragma once

// user32 and the bits of gdi32 our code calls: the window tree, focus,
// foreground, capture, cursor, key state, messages, WinEvent hooks, menus,
// TrackPopupMenu and PrintWindow into a DIB section.

#include "platform/win32/win32_base.h"

// Messages.
#define WM_DESTROY 0x0002
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ACTIVATEAPP 0x001C
#define WM_CANCELMODE 0x001F
#define WM_GETOBJECT 0x003D
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_SYSKEYDOWN 0x0104
#define WM_SYSKEYUP 0x0105
#define WM_COMMAND 0x0111
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_MBUTTONDOWN 0x0207
#define WM_MBUTTONUP 0x0208
#define WM_MOUSELEAVE 0x02A3

// Virtual keys.
#define VK_LBUTTON 0x01
#define VK_RBUTTON 0x02
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
// VK_F1 through VK_F12 are contiguous, so function key n is VK_F1 + n - 1; F5 is 0x70 + 4 = 0x74.
#define VK_F1 0x70
#define VK_F12 0x7B
#define VK_OEM_PLUS 0xBB
#define VK_OEM_COMMA 0xBC
#define VK_OEM_MINUS 0xBD
#define VK_OEM_PERIOD 0xBE

// Message record in Win32 layout; by Win32 convention time is in milliseconds and pt is the cursor
// position in screen coordinates.
struct MSG
{
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef MSG* LPMSG;

// Window tree.
#define GW_HWNDFIRST 0
#define GW_HWNDLAST 1
#define GW_HWNDNEXT 2
#define GW_HWNDPREV 3
#define GW_OWNER 4
#define GW_CHILD 5
// GA_ values are GetAncestor flags and GW_ values are GetWindow commands; the two sets overlap
// numerically, so GA_PARENT passed to GetWindow would mean GW_HWNDLAST.
#define GA_PARENT 1
#define GA_ROOT 2
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
// Style bits are unsigned because WS_POPUP at 0x80000000 does not fit in int; the u suffix keeps
// all three DWORD-typed when ORed together.
#define WS_CHILD 0x40000000u
#define WS_VISIBLE 0x10000000u
#define WS_POPUP 0x80000000u

KELM_WIN32_API HWND WINAPI CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style,
                                           int x, int y, int width, int height, HWND parent, HMENU menu,
                                           HINSTANCE instance, LPVOID param);
KELM_WIN32_API BOOL WINAPI DestroyWindow(HWND window);
KELM_WIN32_API BOOL WINAPI IsWindow(HWND window);
KELM_WIN32_API BOOL WINAPI IsWindowVisible(HWND window);
KELM_WIN32_API BOOL WINAPI ShowWindow(HWND window, int command);
KELM_WIN32_API BOOL WINAPI IsChild(HWND parent, HWND window);
KELM_WIN32_API HWND WINAPI GetParent(HWND window);
KELM_WIN32_API HWND WINAPI SetParent(HWND window, HWND newParent);
KELM_WIN32_API HWND WINAPI GetAncestor(HWND window, UINT flags);
KELM_WIN32_API HWND WINAPI GetWindow(HWND window, UINT command);
KELM_WIN32_API HWND WINAPI GetDesktopWindow();
// By Win32 convention maxCount is the buffer length in wide characters including the terminator,
// and the result is the count copied without it, or 0 on failure.
KELM_WIN32_API int WINAPI GetClassNameW(HWND window, LPWSTR className, int maxCount);
KELM_WIN32_API BOOL WINAPI GetWindowRect(HWND window, LPRECT rect);
KELM_WIN32_API BOOL WINAPI GetClientRect(HWND window, LPRECT rect);
KELM_WIN32_API BOOL WINAPI MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
KELM_WIN32_API BOOL WINAPI ScreenToClient(HWND window, LPPOINT point);
KELM_WIN32_API BOOL WINAPI ClientToScreen(HWND window, LPPOINT point);
KELM_WIN32_API DWORD WINAPI GetWindowThreadProcessId(HWND window, LPDWORD processId);

// Focus, foreground, capture, cursor and keys.
KELM_WIN32_API HWND WINAPI GetForegroundWindow();
KELM_WIN32_API BOOL WINAPI SetForegroundWindow(HWND window);
KELM_WIN32_API HWND WINAPI GetFocus();
KELM_WIN32_API HWND WINAPI SetFocus(HWND window);
KELM_WIN32_API HWND WINAPI GetCapture();
KELM_WIN32_API HWND WINAPI SetCapture(HWND window);
KELM_WIN32_API BOOL WINAPI ReleaseCapture();
KELM_WIN32_API BOOL WINAPI GetCursorPos(LPPOINT point);
KELM_WIN32_API BOOL WINAPI SetCursorPos(int x, int y);
// By Win32 convention the high bit of the result is set while the key is down, so
// GetKeyState(VK_SHIFT) < 0 tests a held Shift; the low bit is the toggle state.
KELM_WIN32_API SHORT WINAPI GetKeyState(int virtualKey);

// Messages: posted and sent messages are recorded; no window procedure runs.
KELM_WIN32_API BOOL WINAPI PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
KELM_WIN32_API LRESULT WINAPI SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

#define TME_HOVER 0x00000001
#define TME_LEAVE 0x00000002
// TME_CANCEL is the top bit, ORed with TME_LEAVE or TME_HOVER to stop that kind of tracking.
#define TME_CANCEL 0x80000000u
struct TRACKMOUSEEVENT
{
    DWORD cbSize;
    DWORD dwFlags;
    HWND hwndTrack;
    DWORD dwHoverTime;
};
typedef TRACKMOUSEEVENT* LPTRACKMOUSEEVENT;
KELM_WIN32_API BOOL WINAPI TrackMouseEvent(LPTRACKMOUSEEVENT track);

// WinEvent hooks. Out-of-context hooks are called on the thread that set them:
// at once when the event is raised there, else when that thread pumps
// (kelm::win32test::pumpWinEvents).
#define EVENT_SYSTEM_FOREGROUND 0x0003
#define EVENT_SYSTEM_MENUPOPUPSTART 0x0006
#define EVENT_SYSTEM_MENUPOPUPEND 0x0007
#define WINEVENT_OUTOFCONTEXT 0x0000
#define WINEVENT_SKIPOWNTHREAD 0x0001
#define WINEVENT_SKIPOWNPROCESS 0x0002
#define OBJID_WINDOW 0
#define OBJID_CLIENT (-4)
#define CHILDID_SELF 0
typedef void(CALLBACK* WINEVENTPROC)(HWINEVENTHOOK hook, DWORD event, HWND window, LONG objectId,
                                     LONG childId, DWORD eventThread, DWORD eventTimeMs);
// eventMin and eventMax bound an inclusive range, so passing EVENT_SYSTEM_MENUPOPUPSTART and
// EVENT_SYSTEM_MENUPOPUPEND (6 and 7) hooks both popup events; by Win32 convention a processId or
// threadId of 0 means all processes or threads.
KELM_WIN32_API HWINEVENTHOOK WINAPI SetWinEventHook(DWORD eventMin, DWORD eventMax, HMODULE module,
                                                    WINEVENTPROC proc, DWORD processId, DWORD threadId,
                                                    DWORD flags);
KELM_WIN32_API BOOL WINAPI UnhookWinEvent(HWINEVENTHOOK hook);

// Menus.
#define MF_STRING 0x00000000u
#define MF_GRAYED 0x00000001u
#define MF_DISABLED 0x00000002u
#define MF_CHECKED 0x00000008u
#define MF_POPUP 0x00000010u
#define MF_SEPARATOR 0x00000800u
#define MF_BYCOMMAND 0x00000000u
#define MF_BYPOSITION 0x00000400u
#define MFT_STRING MF_STRING
#define MFT_SEPARATOR MF_SEPARATOR
// MFS_GRAYED is MF_GRAYED | MF_DISABLED (1 | 2), and MFS_DISABLED has the same value, so a state
// test against either mask is true when either bit is set.
#define MFS_GRAYED 0x00000003u
#define MFS_DISABLED MFS_GRAYED
#define MFS_CHECKED MF_CHECKED
#define MIIM_STATE 0x00000001u
#define MIIM_ID 0x00000002u
#define MIIM_SUBMENU 0x00000004u
#define MIIM_CHECKMARKS 0x00000008u
#define MIIM_TYPE 0x00000010u
#define MIIM_DATA 0x00000020u
#define MIIM_STRING 0x00000040u
#define MIIM_BITMAP 0x00000080u
#define MIIM_FTYPE 0x00000100u
#define ERROR_MENU_ITEM_NOT_FOUND 1456L

// By Win32 convention, with MIIM_STRING, dwTypeData points at a caller buffer whose length in wide
// characters goes in cch, and cch comes back as the text length.
struct MENUITEMINFOW
{
    UINT cbSize;
    UINT fMask;
    UINT fType;
    UINT fState;
    UINT wID;
    HMENU hSubMenu;
    HBITMAP hbmpChecked;
    HBITMAP hbmpUnchecked;
    ULONG_PTR dwItemData;
    LPWSTR dwTypeData;
    UINT cch;
    HBITMAP hbmpItem;
};
typedef MENUITEMINFOW* LPMENUITEMINFOW;
typedef const MENUITEMINFOW* LPCMENUITEMINFOW;

KELM_WIN32_API HMENU WINAPI CreateMenu();
KELM_WIN32_API HMENU WINAPI CreatePopupMenu();
KELM_WIN32_API BOOL WINAPI DestroyMenu(HMENU menu);
KELM_WIN32_API BOOL WINAPI AppendMenuW(HMENU menu, UINT flags, UINT_PTR idOrSubmenu, LPCWSTR text);
KELM_WIN32_API int WINAPI GetMenuItemCount(HMENU menu);
// When byPosition is nonzero, item is a zero-based position; otherwise it is a command ID.
KELM_WIN32_API BOOL WINAPI GetMenuItemInfoW(HMENU menu, UINT item, BOOL byPosition, LPMENUITEMINFOW info);

#define TPM_LEFTBUTTON 0x0000u
#define TPM_RIGHTBUTTON 0x0002u
#define TPM_LEFTALIGN 0x0000u
#define TPM_NONOTIFY 0x0080u
// With TPM_RETURNCMD the BOOL result carries the chosen command ID instead, 0 when nothing was
// chosen; TPM_LEFTBUTTON and TPM_LEFTALIGN are zero and act as defaults.
#define TPM_RETURNCMD 0x0100u
// Recorded; the command chosen is the one a test set (kelm::win32test).
KELM_WIN32_API BOOL WINAPI TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND window,
                                          const RECT* rect);

// gdi32: device contexts, DIB sections and PrintWindow.
#define BI_RGB 0L
#define DIB_RGB_COLORS 0
#define PW_CLIENTONLY 0x00000001u
#define PW_RENDERFULLCONTENT 0x00000002u
// biSize must be sizeof(BITMAPINFOHEADER), and a negative biHeight makes a top-down DIB; for
// example, width 100 and height -50 at 32 bits with BI_RGB gives rows of 400 bytes, 20000 bytes in
// all, with the first row at the top.
struct BITMAPINFOHEADER
{
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
struct RGBQUAD
{
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
};
struct BITMAPINFO
{
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};
KELM_WIN32_API HDC WINAPI GetDC(HWND window);
KELM_WIN32_API int WINAPI ReleaseDC(HWND window, HDC dc);
KELM_WIN32_API HDC WINAPI CreateCompatibleDC(HDC dc);
KELM_WIN32_API BOOL WINAPI DeleteDC(HDC dc);
KELM_WIN32_API HBITMAP WINAPI CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits,
                                               HANDLE section, DWORD offset);
// By Win32 convention this returns the previously selected object, and a bitmap still selected
// into a DC cannot be deleted.
KELM_WIN32_API HGDIOBJ WINAPI SelectObject(HDC dc, HGDIOBJ object);
KELM_WIN32_API BOOL WINAPI DeleteObject(HGDIOBJ object);
KELM_WIN32_API BOOL WINAPI GdiFlush();
KELM_WIN32_API BOOL WINAPI PrintWindow(HWND window, HDC dc, UINT flags);
