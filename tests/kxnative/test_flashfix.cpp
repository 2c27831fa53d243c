/*
 * Exercises the flash-fix repair through the win32 test layer. Each test builds a main Qt window
 * that holds a Qt child view, a small static child and a player child. It then calls resyncNow or
 * raises menu win events and checks the log lines, the messages the repair sent and the
 * mouse-leave tracking requests. init resets user32 state and drains the message and tracking
 * records, so each test starts from empty queues. cleanup switches the fix off so a menu hook left
 * on cannot repair during a later test.
 */
#include "../support/testutil.h"
#include "native/kxnative/kxnative.h"
#include "platform/win32/win32_testing.h"

#include <QtTest>

namespace flashfix = kelm::flashfix;
namespace win32test = kelm::win32test;

namespace {

// The flashfix API takes windows as 64-bit integers; going through quintptr keeps the cast valid
// for the platform's pointer width.
quint64 handle(HWND w)
{
    return quint64(reinterpret_cast<quintptr>(w));
}

// Lowercase hex with no prefix, so it fits the literal "0x%1" in the expected log lines.
QString hex(HWND w)
{
    return QString::number(handle(w), 16);
}

// What the repair sent: "posted|sent message wParam lParam" per message.
QStringList sentMessages()
{
    QStringList out;
    // takeMessages empties the record, so each call sees only what was sent since the previous
    // take. The message is padded to four hex digits, so 0x1f prints as 001f.
    for (const auto& m : win32test::takeMessages())
        out << QStringLiteral("%1 0x%2 %3 %4")
                   .arg(m.posted ? "post" : "send")
                   .arg(m.message, 4, 16, QLatin1Char('0'))
                   .arg(m.wParam)
                   .arg(m.lParam);
    return out;
}

} // namespace

class TestFlashFix : public QObject
{
    Q_OBJECT

    HWND m_main = nullptr;
    // Both are set again by init for each test; the player is a grandchild of the main window
    // through the view.
    HWND m_view = nullptr;
    HWND m_player = nullptr;

private slots:
    void init()
    {
        win32test::resetUser32();
        // The main window at (100, 50); the player inside a Qt child window.
        m_main = CreateWindowExW(0, L"Qt5QWindowIcon", nullptr, WS_VISIBLE, 100, 50, 800, 600, nullptr,
                                 nullptr, nullptr, nullptr);
        m_view = CreateWindowExW(0, L"Qt5QWindowIcon", nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 800, 600, m_main,
                                 nullptr, nullptr, nullptr);
        // A child that is neither a Qt window nor the player, created before the player, so the
        // player is not the view's first child.
        CreateWindowExW(0, L"Static", nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 5, 5, m_view, nullptr, nullptr,
                        nullptr);
        // The player sits at (10, 20) in the view, which sits at (0, 0) in the main window at
        // (100, 50), so its origin on screen is (110, 70).
        m_player = CreateWindowExW(0, L"MacromediaFlashPlayerActiveX", nullptr, WS_CHILD | WS_VISIBLE, 10, 20,
                                   300, 200, m_view, nullptr, nullptr, nullptr);
        QVERIFY(m_main && m_view && m_player);
        // Drops whatever window creation recorded, so tests compare only what the repair produces.
        win32test::takeMessages();
        win32test::takeTrackMouseEvents();
    }
    void cleanup() { flashfix::setActive(false, 0); }

    void repairWithTheCursorInsideAndOutside_data()
    {
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<QStringList>("messages");
        // The cursor at (150, 100) minus the player origin (110, 70) gives (40, 30). y goes in the
        // high 16 bits and x in the low ones: 30 * 65536 + 40 = 1966120.
        const QString inside = QString::number((30 << 16) | 40);
        QTest::newRow("inside") << 150 << 100
                                << QStringList{"post 0x0205 0 " + inside, "post 0x0202 0 " + inside,
                                               "send 0x001f 0 0", "post 0x0200 0 " + inside};
        // (5, 5) lies outside the main window: every lParam is 0, and the last message differs
        // from the inside row.
        QTest::newRow("outside") << 5 << 5
                                 << QStringList{"post 0x0205 0 0", "post 0x0202 0 0", "send 0x001f 0 0",
                                                "post 0x02a3 0 0"};
    }
    void repairWithTheCursorInsideAndOutside()
    {
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(QStringList, messages);
        SetCursorPos(x, y);
        SetCapture(m_view); // a capture of the main window's own: released
        kelmtest::MessageCapture log;
        // The first resync sees the view as both target and capture, and its log line names the
        // view for both.
        flashfix::resyncNow(handle(m_main));
        QCOMPARE(log.lines(),
                 QStringList{QStringLiteral("[flashfix] resync: target=0x%1 class='Qt5QWindowIcon' "
                                            "capture=0x%1 focus=0x0")
                                 .arg(hex(m_view))});
        QCOMPARE(GetCapture(), HWND(nullptr));

        // Without capture or focus the player window is found below.
        win32test::takeMessages();
        // Drains the first repair's messages and tracking requests, so the checks below see only
        // the second resync.
        win32test::takeTrackMouseEvents();
        flashfix::resyncNow(handle(m_main));
        QCOMPARE(log.lines().last(),
                 QStringLiteral("[flashfix] resync: target=0x%1 class='MacromediaFlashPlayerActiveX'"
                                " capture=0x0 focus=0x0")
                     .arg(hex(m_player)));
        QCOMPARE(sentMessages(), messages);
        // Exactly one leave-tracking request is expected, aimed at the player.
        const auto tracks = win32test::takeTrackMouseEvents();
        QCOMPARE(int(tracks.size()), 1);
        QCOMPARE(tracks.front().hwndTrack, m_player);
        QCOMPARE(tracks.front().dwFlags, DWORD(TME_LEAVE));
    }

    void targetChoice()
    {
        kelmtest::MessageCapture log;
        // Focus on a window of Qt's own is passed over for the player.
        SetFocus(m_view);
        // The view has focus, yet the log names the player as target.
        flashfix::resyncNow(handle(m_main));
        QVERIFY(log.lines().last().contains(
            QStringLiteral("target=0x%1 class='MacromediaFlashPlayerActiveX'").arg(hex(m_player))));
        // Focus on another child is taken.
        HWND edit = CreateWindowExW(0, L"Edit", nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 5, 5, m_view, nullptr,
                                    nullptr, nullptr);
        SetFocus(edit);
        flashfix::resyncNow(handle(m_main));
        QVERIFY(log.lines().last().contains(QStringLiteral("target=0x%1 class='Edit'").arg(hex(edit))));
        // Nothing to repair: no player, no capture, no focus inside.
        SetFocus(nullptr);
        // With the player and the edit gone, the view holds only the static child, and no window
        // has capture or focus.
        DestroyWindow(m_player);
        DestroyWindow(edit);
        win32test::takeMessages();
        flashfix::resyncNow(handle(m_main));
        QCOMPARE(log.lines().last(), QStringLiteral("[flashfix] resync: target=0x0 class='(khong tim thay)' "
                                                    "capture=0x0 focus=0x0"));
        QVERIFY(sentMessages().isEmpty());
        // Not a window: nothing at all.
        const int lines = log.lines().size();
        // A zero handle and a value that names no window both return before logging, so the line
        // count stays the same.
        flashfix::resyncNow(0);
        flashfix::resyncNow(0x7777);
        QCOMPARE(log.lines().size(), lines);
    }

    void menuCloseRepairsOnTheNextTurn()
    {
        kelmtest::MessageCapture log;
        SetCursorPos(5, 5);
        // Inactive: a closing menu does nothing.
        win32test::raiseWinEvent(EVENT_SYSTEM_MENUPOPUPEND, m_main);
        // Runs anything that might have been queued, to show that nothing was queued while
        // inactive.
        QCoreApplication::processEvents();
        QVERIFY(log.lines().isEmpty());

        flashfix::setActive(true, handle(m_main));
        QVERIFY(flashfix::isActive());
        win32test::raiseWinEvent(EVENT_SYSTEM_MENUPOPUPSTART, m_main);
        // The START event leaves no log line; the END event logs at once and queues the repair.
        win32test::raiseWinEvent(EVENT_SYSTEM_MENUPOPUPEND, m_main);
        QCOMPARE(log.lines(),
                 QStringList{"[flashfix] menu ngu canh dong -> dong bo lai chuot (chong ket rollOver)"});
        QVERIFY(sentMessages().isEmpty()); // not yet: on the next event-loop turn
        // QTRY spins the event loop until the queued resync writes the second log line.
        QTRY_VERIFY2(log.lines().size() == 2, qPrintable(log.lines().join("\n")));
        QCOMPARE(sentMessages().size(), 4);

        // Switched off before the queued repair runs: nothing.
        win32test::raiseWinEvent(EVENT_SYSTEM_MENUPOPUPEND, m_main);
        // The third END event has already logged and queued a repair; switching off here must stop
        // that repair from running.
        flashfix::setActive(false, 0);
        QVERIFY(!flashfix::isActive());
        QCoreApplication::processEvents();
        QTest::qWait(20);
        QVERIFY(sentMessages().isEmpty());
        // Line three is the menu line from the third END event; no resync line follows it.
        QCOMPARE(log.lines().size(), 3);
    }
};

QTEST_GUILESS_MAIN(TestFlashFix)
#include "test_flashfix.moc"
