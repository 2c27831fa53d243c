/*
 * Tests the code that finds and focuses the game's window inside the main window's native HWND
 * tree: class-name matching, the scored search, the FocusTracker that remembers the last child to
 * take input, the tree dump, the shortcut relay filter and the main window's focus runs. Each test
 * hands a widget's native handle to the win32 test layer through adopt, builds child windows under
 * it with CreateWindowExW, and then calls the code under test, which sees those windows through
 * ordinary user32 calls. init resets that layer before every case, so windows, key states and the
 * foreground window never carry over from one case to the next.
 */
#include "../support/testutil.h"
#include "game/gamefocus.h"
#include "game/mainwindow.h"
#include "platform/win32/win32_testing.h"

#include <QApplication>
#include <QtTest>

using kelm::MainWindow;
using kelm::NativeShortcutFilter;
using kelm::gamefocus::findGameWindow;
using kelm::gamefocus::FocusTracker;

namespace {

// Creates a child of parent with class cls at the origin, sized w by h; the returned handle is
// passed as the parent of deeper children, and visible=false builds the hidden windows that the
// search and the dump must handle.
HWND child(HWND parent, const wchar_t* cls, int w, int h, bool visible = true)
{
    return CreateWindowExW(0, cls, nullptr, WS_CHILD | (visible ? WS_VISIBLE : 0), 0, 0, w, h, parent,
                           nullptr, nullptr, nullptr);
}

// Builds a MSG carrying only a target window, a message number and wParam; value-initialisation
// leaves every other field zero.
MSG message(HWND window, UINT number, WPARAM wParam = 0)
{
    MSG m{};
    m.hwnd = window;
    m.message = number;
    m.wParam = wParam;
    return m;
}

// Exposes the native message entry of the window, as the event dispatcher calls it.
class Window : public MainWindow
{
public:
    // No parent widget; the using-declaration lifts the protected nativeEvent into public, so
    // tests can feed it a MSG directly.
    Window() : MainWindow(nullptr) {}
    using MainWindow::nativeEvent;
};

} // namespace

// Test cases run in declaration order, with init run before each one.
class TestGameFocus : public QObject
{
    Q_OBJECT

    // The main window in the stand-in's tree under its own handle.
    HWND adopt(QWidget& w)
    {
        // Calling winId forces the widget to get a native handle, which is then registered with
        // the Qt top-level class name and a 1000 by 601 rectangle; the returned HWND is the root
        // of every tree a test builds.
        return kelm::win32test::adoptWindow(quint64(w.winId()), nullptr, L"Qt5QWindowIcon",
                                            RECT{0, 0, 1000, 601});
    }

private slots:
    // Clears all windows, key states and foreground set up by the previous case.
    void init() { kelm::win32test::resetUser32(); }

    // The rows show that Flash matching ignores case and accepts any class beginning with
    // MacromediaFlash, while Qt matching is case-sensitive: qt5qwindowicon is rejected.
    void classes_data()
    {
        QTest::addColumn<QString>("cls");
        QTest::addColumn<bool>("flash");
        QTest::addColumn<bool>("qt");
        QTest::newRow("ActiveX") << "MacromediaFlashPlayerActiveX" << true << false;
        QTest::newRow("ActiveX, lower case") << "macromediaflashplayeractivex" << true << false;
        QTest::newRow("prefix") << "MacromediaFlashSomething" << true << false;
        QTest::newRow("plug-in") << "ShockwaveFlashPlugin" << true << false;
        QTest::newRow("WebKit plug-in view") << "WebPluginView" << true << false;
        QTest::newRow("generic") << "GenericPluginWindowClass" << true << false;
        QTest::newRow("Qt window") << "Qt5QWindowIcon" << false << true;
        QTest::newRow("qt lower case") << "qt5qwindowicon" << false << false;
        QTest::newRow("other") << "Edit" << false << false;
    }
    void classes()
    {
        QFETCH(QString, cls);
        QFETCH(bool, flash);
        QFETCH(bool, qt);
        // The two predicates are checked separately; no row matches both.
        QCOMPARE(kelm::gamefocus::isFlashWindowClass(cls), flash);
        QCOMPARE(kelm::gamefocus::isQtWindowClass(cls), qt);
    }

    // Depth counts from the top window's direct children, which have depth 0: here big is 0, a is
    // 1, b is 2 and the Flash window is 3.
    void scoredSearch()
    {
        QWidget w;
        HWND top = adopt(w);
        // A big visible window near the top, a hidden Flash window deep down.
        HWND big = child(top, L"BigPanel", 900, 500);
        HWND a = child(big, L"Level1", 800, 400);
        HWND b = child(a, L"Level2", 700, 300);
        // Hidden, yet it must still win below, because a Flash class makes the match certain
        // whatever its size or visibility.
        HWND flash = child(b, L"WebPluginView", 600, 300, false);
        // Only 39 wide, directly under top: the narrow case the search must skip.
        child(top, L"Narrow", 39, 500);
        auto m = findGameWindow(&w, nullptr);
        QCOMPARE(m.window, flash);
        QCOMPARE(m.className, QStringLiteral("WebPluginView"));
        QCOMPARE(m.depth, 3);
        QVERIFY(m.certain);

        // Without a Flash class: the deeper candidate wins even when smaller;
        // at one depth the larger one. Narrow, hidden and Qt windows never count.
        DestroyWindow(flash);
        // At 900 by 900 this would be the largest candidate at depth 3, so its rejection shows
        // that Qt classes are skipped before size is compared.
        child(b, L"Qt5QWindowOwnDC", 900, 900);
        child(b, L"Small", 50, 50);
        // Small (2500 px²) and Larger (3600 px²) share depth 3, so area decides; both also beat
        // big (450000 px² at depth 0), because a greater depth wins before area is looked at.
        HWND larger = child(b, L"Larger", 60, 60);
        m = findGameWindow(&w, nullptr);
        QCOMPARE(m.window, larger);
        QCOMPARE(m.depth, 3);
        // A choice made by score alone, without a Flash class, is reported as uncertain.
        QVERIFY(!m.certain);

        // Nothing to find.
        QWidget empty;
        // A top window with no children yields no window, and so does a null widget.
        adopt(empty);
        QVERIFY(!findGameWindow(&empty, nullptr).window);
        QVERIFY(!findGameWindow(nullptr, nullptr).window);
    }

    // Only button-down, key-down, char and system key-down messages sent to a non-Qt child of the
    // tracked top window are recorded; mouse moves, key-ups, the top window itself, Qt children
    // and windows outside the tree are ignored.
    void tracker_data()
    {
        QTest::addColumn<QString>("target"); // which window gets the message
        QTest::addColumn<uint>("msg");
        QTest::addColumn<bool>("tracked");
        QTest::newRow("click in Flash") << "flash" << uint(WM_LBUTTONDOWN) << true;
        QTest::newRow("key in Flash") << "flash" << uint(WM_KEYDOWN) << true;
        QTest::newRow("char") << "flash" << uint(WM_CHAR) << true;
        QTest::newRow("sys key") << "flash" << uint(WM_SYSKEYDOWN) << true;
        QTest::newRow("right button") << "flash" << uint(WM_RBUTTONDOWN) << true;
        QTest::newRow("middle button") << "flash" << uint(WM_MBUTTONDOWN) << true;
        QTest::newRow("mouse move") << "flash" << uint(WM_MOUSEMOVE) << false;
        QTest::newRow("key up") << "flash" << uint(WM_KEYUP) << false;
        QTest::newRow("top window") << "top" << uint(WM_LBUTTONDOWN) << false;
        QTest::newRow("Qt child") << "qt" << uint(WM_LBUTTONDOWN) << false;
        QTest::newRow("outside") << "outside" << uint(WM_LBUTTONDOWN) << false;
    }
    void tracker()
    {
        QFETCH(QString, target);
        QFETCH(uint, msg);
        QFETCH(bool, tracked);
        QWidget w;
        HWND top = adopt(w);
        HWND other = child(top, L"Panel", 400, 400); // a search finds this one
        // 30 by 30 is too small for the search to choose, so found.window equal to flash can only
        // come from the tracker.
        HWND flash = child(other, L"Panel", 30, 30); // too small for the search
        HWND qt = child(top, L"Qt5QWindowIcon", 300, 300);
        // Registered under handle 0x7777 with no parent, so it lies outside top's tree.
        HWND outside = kelm::win32test::adoptWindow(0x7777, nullptr, L"Other", RECT{0, 0, 50, 50});
        const QHash<QString, HWND> windows{{"flash", flash}, {"top", top}, {"qt", qt}, {"outside", outside}};
        FocusTracker t;
        t.setTopWindow(top);
        MSG m = message(windows.value(target), msg);
        // The filter only observes: it returns false for every row, so the message always goes on
        // to its window.
        QVERIFY(!t.nativeEventFilter("windows_generic_MSG", &m, nullptr));
        QCOMPARE(t.lastInputChild(), tracked ? flash : HWND(nullptr));
        // Another event type is never looked at.
        FocusTracker t2;
        t2.setTopWindow(top);
        // The same MSG under a non-Windows event type name is not read, so nothing is recorded.
        QVERIFY(!t2.nativeEventFilter("xcb_generic_event_t", &m, nullptr));
        QVERIFY(!t2.lastInputChild());

        // A live tracked child skips the scored search: it is returned with depth 0 and marked
        // certain.
        auto found = findGameWindow(&w, &t);
        if (tracked) {
            QCOMPARE(found.window, flash);
            QCOMPARE(found.depth, 0);
            QVERIFY(found.certain);
            // A tracked window that is gone is ignored: the search runs.
            DestroyWindow(flash);
            found = findGameWindow(&w, &t);
        }
        QCOMPARE(found.window, other);
        QVERIFY(!found.certain);
    }

    void treeDump()
    {
        QWidget none;
        // A widget whose winId was never called has no native handle, and the dump returns a fixed
        // text instead of a tree.
        QCOMPARE(kelm::gamefocus::describeWindowTree(&none), QStringLiteral("(khong co HWND)"));
        QWidget w;
        HWND top = adopt(w);
        HWND a = child(top, L"Panel", 300, 200);
        child(a, L"WebPluginView", 100, 50, false);
        // Handles are printed as lowercase hex with no padding, which is the form the dump's lines
        // use.
        const QString hex = [](HWND h) { return QString::number(quint64(quintptr(h)), 16); }(top);
        const QStringList lines = kelm::gamefocus::describeWindowTree(&w).split('\n');
        // Three window lines plus the empty string after the trailing newline; the top line has no
        // size or visibility, and each deeper level is indented two more spaces and gets WxH and
        // visible or hidden.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0], "hwnd=0x" + hex + " class='Qt5QWindowIcon'");
        QCOMPARE(lines[1],
                 "  hwnd=0x" + QString::number(quint64(quintptr(a)), 16) + " class='Panel' 300x200 visible");
        // The grandchild's handle was not kept, so only the indent and the tail of its line are
        // checked.
        QVERIFY(lines[2].startsWith("    hwnd=0x"));
        QVERIFY(lines[2].endsWith(" class='WebPluginView' 100x50 hidden"));
        QCOMPARE(lines[3], QString());
    }

    // The rows show that a key-down is relayed only when Ctrl or Alt is held, or when it is one of
    // the function keys F1 to F12, with or without Shift; Shift alone with a letter, modifier keys
    // themselves, the Win key (91), Space, F13 (0x7C), key-ups and WM_CHAR are never relayed, and
    // OEM codes 0xBB to 0xBE become plus, comma, minus and period.
    void shortcutRelay_data()
    {
        QTest::addColumn<int>("vk");
        QTest::addColumn<QString>("held"); // c, a, s
        QTest::addColumn<uint>("msg");
        QTest::addColumn<QString>("sequence"); // empty: not relayed
        QTest::newRow("Ctrl+S") << int('S') << "c" << uint(WM_KEYDOWN) << "Ctrl+S";
        QTest::newRow("S") << int('S') << "" << uint(WM_KEYDOWN) << "";
        QTest::newRow("Shift+S") << int('S') << "s" << uint(WM_KEYDOWN) << "";
        QTest::newRow("F5") << 0x74 << "" << uint(WM_KEYDOWN) << "F5";
        QTest::newRow("Shift+F12") << 0x7B << "s" << uint(WM_KEYDOWN) << "Shift+F12";
        QTest::newRow("Alt+1") << int('1') << "a" << uint(WM_SYSKEYDOWN) << "Alt+1";
        QTest::newRow("Ctrl+Alt+Shift+Z") << int('Z') << "cas" << uint(WM_KEYDOWN) << "Ctrl+Alt+Shift+Z";
        QTest::newRow("Ctrl+plus") << 0xBB << "c" << uint(WM_KEYDOWN) << "Ctrl++";
        QTest::newRow("Ctrl+comma") << 0xBC << "c" << uint(WM_KEYDOWN) << "Ctrl+,";
        QTest::newRow("Ctrl+minus") << 0xBD << "c" << uint(WM_KEYDOWN) << "Ctrl+-";
        QTest::newRow("Ctrl+period") << 0xBE << "c" << uint(WM_KEYDOWN) << "Ctrl+.";
        QTest::newRow("Ctrl+0") << int('0') << "c" << uint(WM_KEYDOWN) << "Ctrl+0";
        QTest::newRow("Ctrl itself") << 0x11 << "c" << uint(WM_KEYDOWN) << "";
        QTest::newRow("Win key") << 91 << "c" << uint(WM_KEYDOWN) << "";
        QTest::newRow("Ctrl+Space") << 0x20 << "c" << uint(WM_KEYDOWN) << "";
        QTest::newRow("Ctrl+F13") << 0x7C << "c" << uint(WM_KEYDOWN) << "";
        QTest::newRow("key up") << int('S') << "c" << uint(WM_KEYUP) << "";
        QTest::newRow("char") << int('S') << "c" << uint(WM_CHAR) << "";
    }
    void shortcutRelay()
    {
        QFETCH(int, vk);
        QFETCH(QString, held);
        QFETCH(uint, msg);
        QFETCH(QString, sequence);
        QWidget w;
        HWND top = adopt(w);
        HWND flash = child(child(top, L"Panel", 400, 400), L"MacromediaFlashPlayerActiveX", 300, 300);
        // The modifier state reported to the filter is taken from the row's held letters.
        kelm::win32test::setKeyDown(VK_CONTROL, held.contains('c'));
        kelm::win32test::setKeyDown(VK_MENU, held.contains('a'));
        kelm::win32test::setKeyDown(VK_SHIFT, held.contains('s'));
        NativeShortcutFilter f;
        f.setTopWindow(top);
        QList<QKeySequence> seen;
        // A true return means a menu item took the shortcut, so the filter reports the message as
        // handled.
        f.setHandler([&](const QKeySequence& s) {
            seen << s;
            return true;
        });
        MSG m = message(flash, msg, WPARAM(vk));
        long result = -1;
        // The filter consumes the message exactly when a sequence is relayed.
        QCOMPARE(f.nativeEventFilter("windows_dispatcher_MSG", &m, &result), !sequence.isEmpty());
        if (sequence.isEmpty()) {
            QVERIFY(seen.isEmpty());
            return;
        }
        // The expected text is parsed with PortableText so that it compares equal to the sequence
        // the filter built.
        QCOMPARE(seen, QList<QKeySequence>{QKeySequence::fromString(sequence, QKeySequence::PortableText)});
        // A key no menu item takes goes on to the game.
        f.setHandler([](const QKeySequence&) { return false; });
        QVERIFY(!f.nativeEventFilter("windows_generic_MSG", &m, &result));
        // Never from a window outside the main window's tree.
        f.setHandler([&](const QKeySequence& s) {
            seen << s;
            return true;
        });
        MSG away =
            message(kelm::win32test::adoptWindow(0x9999, nullptr, L"Other", RECT{0, 0, 9, 9}), msg, vk);
        QVERIFY(!f.nativeEventFilter("windows_generic_MSG", &away, &result));
        // Still only the sequence recorded by the first call, so neither the declined key nor the
        // outside window added an entry.
        QCOMPARE(seen.size(), 1);
    }

    // An interval of 1 ms lets the retries of a focus run happen within QTRY's timeout.
    void focusRunFocusesTheFlashWindow()
    {
        Window w;
        w.setFocusIntervalMs(1);
        w.show();
        HWND top = adopt(w);
        HWND flash = child(child(top, L"Panel", 400, 400), L"ShockwaveFlashPlugin", 300, 300);
        // Runs only proceed while the main window is in the foreground; the background case below
        // ends with no try.
        SetForegroundWindow(top);
        kelmtest::MessageCapture log;
        w.setGameFocusActive(true);
        // The run must put keyboard focus on the Flash child found one level under the panel
        // (depth 1).
        QTRY_COMPARE(GetFocus(), flash);
        QTRY_VERIFY(!w.focusRunActive());
        // The run stops once focus is set, before reaching the cap of 15 tries that the next case
        // hits.
        QVERIFY(w.focusTries() < 15);
        QCOMPARE(log.count(QStringLiteral(
                               "[gamefocus] cua so nhan ban phim: hwnd=0x%1 class='ShockwaveFlashPlugin' "
                               "depth=1 (chac chan)")
                               .arg(quint64(quintptr(flash)), 0, 16)),
                 1);
        // A second run on the same window logs nothing new and stops at once.
        w.focusGame();
        QTRY_VERIFY(!w.focusRunActive());
        QCOMPARE(log.count("[gamefocus] cua so nhan ban phim"), 1);
    }

    // The only child is 20 by 20, so no try ever finds a candidate.
    void focusRunGivesUpWithTheTree()
    {
        Window w;
        w.setFocusIntervalMs(1);
        w.show();
        HWND top = adopt(w);
        child(top, L"Panel", 20, 20);
        SetForegroundWindow(top);
        kelmtest::MessageCapture log;
        w.setGameFocusActive(true);
        // The run gives up after exactly 15 tries and logs the tree dump once.
        QTRY_COMPARE(w.focusTries(), 15);
        QVERIFY(!w.focusRunActive());
        const QString line = log.find("[gamefocus] khong tim thay cua so Flash sau 15 luot thu; cay HWND:\n");
        QVERIFY(!line.isEmpty());
        // The logged dump uses the describeWindowTree line format.
        QVERIFY(line.contains("class='Panel' 20x20 visible"));
    }

    void focusRunStopsInTheBackground()
    {
        Window w;
        // An interval of 100000 ms means no retry timer can fire during the test, so any end of
        // the run has to come from the foreground check.
        w.setFocusIntervalMs(100000);
        w.show();
        HWND top = adopt(w);
        HWND other = kelm::win32test::adoptWindow(0x4242, nullptr, L"Other", RECT{0, 0, 100, 100});
        child(top, L"WebPluginView", 300, 300);
        // Another window holds the foreground, so the run ends without a try and focus is never
        // set, even though a Flash-class child exists.
        SetForegroundWindow(other);
        w.setGameFocusActive(true);
        QTRY_VERIFY(!w.focusRunActive());
        QCOMPARE(w.focusTries(), 0);
        QCOMPARE(GetFocus(), HWND(nullptr));
    }

    // 0x0006 is WM_ACTIVATE, whose low word gives the state: 1 (WA_ACTIVE) and 2 (WA_CLICKACTIVE)
    // start a run, even with the minimized high word set in 0x10002, while 0 (WA_INACTIVE) does
    // not; WM_ACTIVATEAPP starts one only when wParam is nonzero.
    void activationMessagesStartARun_data()
    {
        QTest::addColumn<uint>("msg");
        QTest::addColumn<quint64>("wParam");
        QTest::addColumn<bool>("starts");
        QTest::newRow("activate") << uint(0x0006) << quint64(1) << true;
        QTest::newRow("activate by click") << uint(0x0006) << quint64(0x10002) << true;
        QTest::newRow("deactivate") << uint(0x0006) << quint64(0x10000) << false;
        QTest::newRow("app activated") << uint(WM_ACTIVATEAPP) << quint64(1) << true;
        QTest::newRow("app deactivated") << uint(WM_ACTIVATEAPP) << quint64(0) << false;
        QTest::newRow("other") << uint(WM_SETFOCUS) << quint64(1) << false;
    }
    void activationMessagesStartARun()
    {
        QFETCH(uint, msg);
        QFETCH(quint64, wParam);
        QFETCH(bool, starts);
        Window w;
        w.setFocusIntervalMs(100000);
        w.show();
        // Turning focus mode on and off first leaves the window in a state where the third call
        // turns it on again.
        w.setGameFocusActive(true);
        w.setGameFocusActive(false);
        // Focus mode on again, without a foreground window: runs end at once,
        // so a started run shows as a reset count.
        w.setGameFocusActive(true);
        // Waits for the run started by enabling focus mode to end, so that focusRunActive below
        // reflects only the message sent next.
        QTRY_VERIFY(!w.focusRunActive());
        MSG m = message(reinterpret_cast<HWND>(w.winId()), msg, WPARAM(wParam));
        long result = 0;
        // The window never consumes activation messages, whether or not they start a run.
        QVERIFY(!w.nativeEvent("windows_generic_MSG", &m, &result));
        // Read at once, before the event loop can end the new run.
        QCOMPARE(w.focusRunActive(), starts);
    }
};

QTEST_MAIN(TestGameFocus)
#include "test_gamefocus.moc"
