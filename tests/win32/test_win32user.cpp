/*
 * Exercises the window tree, menus, win-event hooks and PrintWindow of user32 through ordinary
 * Win32 calls plus kelm::win32test helpers. The helpers reset all state before each test, adopt
 * outside windows, script popup-menu choices, record posted messages and popup calls, and paint
 * windows. The tests check z-order, ancestry and focus/capture cleanup on destroy, and the
 * two-call menu text protocol. They also check how TrackPopupMenu's return, posted WM_COMMAND and
 * cross-thread win-events relate, PrintWindow row order for top-down and bottom-up DIBs, and
 * MAKELPARAM packing.
 */
#include "platform/win32/win32_testing.h"

#include <QtTest>
#include <thread>

namespace {

// GetClassNameW returns 0 for a handle it doesn't know, which gives an empty string.
QString classOf(HWND h)
{
    wchar_t name[128];
    const int n = GetClassNameW(h, name, 128);
    return QString::fromWCharArray(name, n);
}

// Events seen by onWinEvent, in arrival order. It outlives tests, so each user clears it first.
std::vector<DWORD> g_events;
void CALLBACK onWinEvent(HWINEVENTHOOK, DWORD event, HWND, LONG, LONG, DWORD, DWORD)
{
    g_events.push_back(event);
}

} // namespace

class TestWin32User : public QObject
{
    Q_OBJECT

private slots:
    // Resets user32 state before every test, so windows, hooks and scripted choices of one test
    // never reach the next.
    void init() { kelm::win32test::resetUser32(); }
    void treeOrderAndDestroy();
    void menuTextTwoCalls();
    void popupMenuRecordsAndRaisesEvents();
    void printWindowRows_data();
    void printWindowRows();
    void messagePositions_data();
    void messagePositions();
};

void TestWin32User::treeOrderAndDestroy()
{
    // Adopts an outside window as top, with this handle value, class and screen rectangle. Child
    // positions are offsets from its corner at 100,50.
    HWND top = kelm::win32test::adoptWindow(0x5000, nullptr, L"Qt5QWindowIcon", RECT{100, 50, 900, 650});
    QVERIFY(top);
    HWND a = CreateWindowExW(0, L"First", nullptr, WS_CHILD | WS_VISIBLE, 10, 20, 300, 200, top, nullptr,
                             nullptr, nullptr);
    HWND b = CreateWindowExW(0, L"MacromediaFlashPlayerActiveX", nullptr, WS_CHILD, 0, 0, 50, 50, a, nullptr,
                             nullptr, nullptr);
    HWND c = CreateWindowExW(0, L"Second", nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 1, 1, top, nullptr, nullptr,
                             nullptr);
    // The newest child is on top of the z-order.
    QCOMPARE(GetWindow(top, GW_CHILD), c);
    QCOMPARE(GetWindow(c, GW_HWNDNEXT), a);
    QCOMPARE(GetWindow(a, GW_HWNDNEXT), HWND(nullptr));
    QCOMPARE(classOf(GetWindow(a, GW_CHILD)), QStringLiteral("MacromediaFlashPlayerActiveX"));
    wchar_t shortName[6];
    // A 6-character buffer takes 5 characters plus the terminator; the return counts the
    // characters copied, without the terminator.
    QCOMPARE(GetClassNameW(b, shortName, 6), 5);
    QCOMPARE(QString::fromWCharArray(shortName), QStringLiteral("Macro"));
    QVERIFY(IsChild(top, b));
    QVERIFY(!IsChild(b, top));
    QVERIFY(!IsWindowVisible(b));
    RECT r;
    QVERIFY(GetWindowRect(b, &r));
    // b is at 0,0 in a, which is at 10,20 in top, which is at 100,50: 110,70 on screen.
    QCOMPARE(r.left, LONG(110));
    QCOMPARE(r.top, LONG(70));
    QCOMPARE(GetAncestor(b, GA_ROOT), top);

    SetFocus(b);
    SetCapture(b);
    QVERIFY(SetForegroundWindow(b));
    // The foreground goes to the root of the window passed in, not to the child itself.
    QCOMPARE(GetForegroundWindow(), top);
    // Destroying a also destroys its child b and clears the focus and capture held by b; c is left
    // as the only child.
    QVERIFY(DestroyWindow(a));
    QVERIFY(!IsWindow(b));
    QCOMPARE(GetFocus(), HWND(nullptr));
    QCOMPARE(GetCapture(), HWND(nullptr));
    QCOMPARE(GetWindow(top, GW_CHILD), c);
    QCOMPARE(GetWindow(c, GW_HWNDNEXT), HWND(nullptr));
    QCOMPARE(GetClassNameW(b, shortName, 6), 0);
    // Calls on a destroyed handle fail with ERROR_INVALID_WINDOW_HANDLE.
    QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

void TestWin32User::menuTextTwoCalls()
{
    HMENU sub = CreatePopupMenu();
    AppendMenuW(sub, MF_STRING, 9, L"Inner");
    HMENU menu = CreatePopupMenu();
    // The non-ASCII text checks that cch counts UTF-16 units: "Phóng to" is 8.
    AppendMenuW(menu, MF_STRING | MF_CHECKED, 7, L"Phóng to");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING | MF_GRAYED, 8, L"Settings...");
    AppendMenuW(menu, MF_POPUP, UINT_PTR(sub), L"More");
    QCOMPARE(GetMenuItemCount(menu), 4);
    QCOMPARE(GetMenuItemCount(nullptr), -1);

    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_STRING | MIIM_FTYPE;
    QVERIFY(GetMenuItemInfoW(menu, 0, TRUE, &info));
    QCOMPARE(info.cch, UINT(8)); // first call: the length, no buffer
    QCOMPARE(info.wID, UINT(7));
    QVERIFY(info.fState & MFS_CHECKED);
    // Second call: the buffer holds cch + 1 'x' characters, so a missing terminator would show.
    // The cch passed in includes the terminator, and 8 comes back.
    std::vector<wchar_t> text(info.cch + 1, L'x');
    info.dwTypeData = text.data();
    info.cch += 1;
    QVERIFY(GetMenuItemInfoW(menu, 0, TRUE, &info));
    QCOMPARE(QString::fromWCharArray(text.data()), QStringLiteral("Phóng to"));
    QCOMPARE(info.cch, UINT(8));

    // A 4-unit buffer gets 3 characters and a terminator, and the call still succeeds.
    wchar_t small[4];
    info.dwTypeData = small;
    info.cch = 4;
    QVERIFY(GetMenuItemInfoW(menu, 0, TRUE, &info));
    QCOMPARE(QString::fromWCharArray(small), QStringLiteral("Phó"));

    MENUITEMINFOW sep{};
    sep.cbSize = sizeof sep;
    sep.fMask = 0x147;
    QVERIFY(GetMenuItemInfoW(menu, 1, TRUE, &sep));
    QVERIFY(sep.fType & MFT_SEPARATOR);
    QCOMPARE(sep.cch, UINT(0));
    QVERIFY(GetMenuItemInfoW(menu, 2, TRUE, &sep));
    QCOMPARE(sep.fState & 3u, UINT(MF_GRAYED));
    QVERIFY(GetMenuItemInfoW(menu, 3, TRUE, &sep));
    QCOMPARE(sep.hSubMenu, sub);
    // Index 4 is past the four items.
    QVERIFY(!GetMenuItemInfoW(menu, 4, TRUE, &sep));
    QCOMPARE(GetLastError(), DWORD(ERROR_MENU_ITEM_NOT_FOUND));
    // A cbSize too small for the structure makes the call fail.
    sep.cbSize = 12;
    QVERIFY(!GetMenuItemInfoW(menu, 0, TRUE, &sep));
    QVERIFY(DestroyMenu(menu));
    // Destroying a menu also destroys its submenu, so sub no longer counts as a menu.
    QCOMPARE(GetMenuItemCount(sub), -1);
}

void TestWin32User::popupMenuRecordsAndRaisesEvents()
{
    g_events.clear();
    HWND owner =
        CreateWindowExW(0, L"Owner", nullptr, WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING, 42, L"Zoom");
    // Hooks only the popup-end event for this process, delivered out of context.
    HWINEVENTHOOK hook = SetWinEventHook(EVENT_SYSTEM_MENUPOPUPEND, EVENT_SYSTEM_MENUPOPUPEND, nullptr,
                                         onWinEvent, GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
    QVERIFY(hook);
    // Scripts the command the next popups report as chosen.
    kelm::win32test::setPopupMenuChoice(42);
    // With TPM_RETURNCMD, the chosen id is the return value, no WM_COMMAND is posted, and the end
    // event fires at once on this thread.
    QCOMPARE(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, 5, 6, 0, owner, nullptr), BOOL(42));
    QCOMPARE(g_events, std::vector<DWORD>{EVENT_SYSTEM_MENUPOPUPEND});
    QVERIFY(kelm::win32test::takeMessages().empty());

    // Without TPM_RETURNCMD, the call returns TRUE and the scripted choice, still 42, goes to the
    // owner as one WM_COMMAND.
    QCOMPARE(TrackPopupMenu(menu, 0, 5, 6, 0, owner, nullptr), TRUE);
    const auto messages = kelm::win32test::takeMessages();
    QCOMPARE(messages.size(), size_t(1));
    QCOMPARE(messages[0].message, UINT(WM_COMMAND));
    QCOMPARE(messages[0].wParam, WPARAM(42));
    // Both calls are recorded with their flags and position, in call order.
    const auto calls = kelm::win32test::takePopupMenuCalls();
    QCOMPARE(calls.size(), size_t(2));
    QCOMPARE(calls[0].flags, UINT(TPM_RETURNCMD | TPM_RIGHTBUTTON));
    QCOMPARE(calls[0].x, 5);

    // A menu closed on another thread reaches the hook when its thread pumps.
    g_events.clear();
    // The thread has finished before the hook sees anything. The event waits until pumpWinEvents
    // on this thread delivers it and reports the count, 1.
    std::thread([&] { TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, owner, nullptr); }).join();
    QVERIFY(g_events.empty());
    QCOMPARE(kelm::win32test::pumpWinEvents(), 1);
    QCOMPARE(g_events.size(), size_t(1));
    QVERIFY(UnhookWinEvent(hook));
    // A second unhook fails. With no hook left, raiseWinEvent reaches none and returns 0.
    QVERIFY(!UnhookWinEvent(hook));
    QCOMPARE(kelm::win32test::raiseWinEvent(EVENT_SYSTEM_MENUPOPUPEND, owner), 0);
}

void TestWin32User::printWindowRows_data()
{
    QTest::addColumn<int>("height");
    QTest::newRow("top-down") << -3;
    QTest::newRow("bottom-up") << 3;
}

void TestWin32User::printWindowRows()
{
    QFETCH(int, height);
    HWND w = CreateWindowExW(0, L"Game", nullptr, WS_VISIBLE, 0, 0, 2, 3, nullptr, nullptr, nullptr, nullptr);
    // The painter returns y*16+x, so the window's top-right pixel (1,0) is 1 and its bottom-left
    // pixel (0,2) is 32.
    kelm::win32test::setWindowPainter(w, [](int x, int y) { return std::uint32_t(y * 16 + x); });
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = 2;
    bi.bmiHeader.biHeight = height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    QVERIFY(dib && bits);
    HGDIOBJ old = SelectObject(memory, dib);
    QVERIFY(PrintWindow(w, memory, PW_RENDERFULLCONTENT));
    QVERIFY(GdiFlush());
    const auto* px = static_cast<const std::uint32_t*>(bits);
    // A negative height is a top-down DIB, with the window's top row at row 0. A positive height
    // stores rows bottom-up, so the top row is the last of three, index 2.
    const int firstRow = height < 0 ? 0 : 2; // the window's top row
    QCOMPARE(px[firstRow * 2 + 1], std::uint32_t(1));
    // Row 2 - firstRow, column 0 holds window pixel (0,2): 2*16 + 0 = 32.
    QCOMPARE(px[(2 - firstRow) * 2], std::uint32_t(32));
    // Makes the next PrintWindow fail.
    kelm::win32test::setPrintWindowFails(true);
    QVERIFY(!PrintWindow(w, memory, PW_RENDERFULLCONTENT));
    QVERIFY(!DeleteObject(dib)); // still selected
    SelectObject(memory, old);
    QVERIFY(DeleteObject(dib));
    QVERIFY(DeleteDC(memory));
    // ReleaseDC returns 1 when it has released the DC.
    QCOMPARE(ReleaseDC(nullptr, screen), 1);
}

// A position packs two 16-bit halves: a negative x never spills into y.
void TestWin32User::messagePositions_data()
{
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("y");
    QTest::addColumn<quint32>("packed");
    QTest::newRow("plain") << 40 << 30 << quint32(0x001E0028);
    QTest::newRow("negative x") << -3 << 7 << quint32(0x0007FFFD);
    QTest::newRow("negative y") << 5 << -1 << quint32(0xFFFF0005);
    // Bits above 16 are dropped: 0x12345 keeps 0x2345, and 0x10002 keeps 0x0002.
    QTest::newRow("wider than 16 bits") << 0x12345 << 0x10002 << quint32(0x00022345);
}

void TestWin32User::messagePositions()
{
    QFETCH(int, x);
    QFETCH(int, y);
    QFETCH(quint32, packed);
    // MAKELPARAM truncates each value to 16 bits and puts x in the low word, y in the high word.
    const LPARAM position = MAKELPARAM(x, y);
    QCOMPARE(quint32(position), packed);
    QCOMPARE(LOWORD(position), WORD(x & 0xffff));
    QCOMPARE(HIWORD(position), WORD(y & 0xffff));
}

QTEST_GUILESS_MAIN(TestWin32User)
#include "test_win32user.moc"
