#include "../support/flashpluginstandin.h"
#include "../support/moviestandin.h"
#include "../support/testutil.h"
#include "bridge/gamechannel.h"
#include "core/eventbus.h"
#include "core/kxnative.h"
#include "core/nativeloader.h"
#include "core/tarnax.h"
#include "game/flashcontextmenu.h"
#include "game/flashmenunesting.h"
#include "game/gamemenuchannel.h"
#include "game/tarnaxgamesession.h"
#include "game/tarnaxwidget.h"
#include "platform/win32/win32_testing.h"
#include "win32/fakeflash.h"
#include "win32/privateprogram.h"
#include "win32/tarnaxprogram.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QMenu>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QTimer>
#include <QWebFrame>
#include <QWebPage>
#include <QWebSettings>
#include <QWebView>
#include <QtTest>

#include <functional>
#include <stdexcept>
#include <thread>

namespace fake = kelm::fakeflash;
using kelm::FlashContextMenu;
using kelm::FlashMenuItem;

namespace {

// The game's side as the menu sees it: a description to hand over, and
// the picks it was told of.
struct Channel : kelm::GameMenuChannel
{
    // Description handed over once; events holds each event sent as name plus compact JSON.
    QJsonArray items;
    QStringList events;
    bool throwOnEvent = false;

    // Swapping leaves items empty, so one description serves one menu, and tests read items
    // afterwards to see whether it was taken.
    QJsonArray takeContextMenuItems() override
    {
        QJsonArray taken;
        taken.swap(items);
        return taken;
    }
    // Records, for example, contextMenuPick{"key":"go"}. With throwOnEvent it throws instead, to
    // show that the menu swallows exceptions from sending a pick.
    bool sendEvent(const QString& name, const QJsonValue& data) override
    {
        if (throwOnEvent)
            throw std::runtime_error("game gone");
        events << name + QJsonDocument(data.toObject()).toJson(QJsonDocument::Compact);
        return true;
    }
};

// Empty or invalid text gives an empty array, which stands for no description.
QJsonArray json(const char* text)
{
    return QJsonDocument::fromJson(text).array();
}

// "text" = id; a separator "-"; "text!" disabled.
QList<FlashMenuItem> natives(const QStringList& entries)
{
    QList<FlashMenuItem> items;
    quint32 id = 1;
    for (QString e : entries) {
        FlashMenuItem item;
        if (e == QLatin1String("-")) {
            item.separator = true;
        } else {
            item.disabled = e.endsWith(QLatin1Char('!'));
            e.remove(QLatin1Char('!'));
            item.text = e;
            item.id = id++;
        }
        items << item;
    }
    return items;
}

// Separators print as '-' and submenus as text[...]. Other actions print as text=data, with string
// data (game keys) quoted and numbers (native ids) bare, followed by '!' if disabled and '*' if
// checked, all joined by '|'.
QString layout(const QMenu* menu)
{
    QStringList parts;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator()) {
            parts << QStringLiteral("-");
        } else if (a->menu()) {
            parts << a->text() + QLatin1Char('[') + layout(a->menu()) + QLatin1Char(']');
        } else {
            const QVariant d = a->data();
            parts << a->text() + QLatin1Char('=') +
                         (d.userType() == QMetaType::QString
                              ? QLatin1Char('\'') + d.toString() + QLatin1Char('\'')
                              : d.toString()) +
                         (a->isEnabled() ? QString() : QStringLiteral("!")) + (a->isChecked() ? "*" : "");
        }
    }
    return parts.join(QLatin1Char('|'));
}

QMenu* shownMenu()
{
    // The open context menu is the application's active popup, or null when none is shown.
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

// Runs act on the menu once its loop is running. A menu still open after act
// is closed, so a failing test cannot hang in the loop.
void whenShown(std::function<void(QMenu*)> act)
{
    // A zero timer fires once an event loop runs, which is inside the menu's modal loop since
    // showMenu blocks. With no popup open, act is skipped and the test's own comparisons report
    // the failure.
    QTimer::singleShot(0, [act] {
        QMenu* menu = shownMenu();
        if (!menu)
            return;
        act(menu);
        // QPointer, so a menu deleted after act is not touched.
        QTimer::singleShot(0, [menu = QPointer<QMenu>(menu)] {
            if (menu && menu->isVisible())
                menu->close();
        });
    });
}

// Makes the first action with exactly this text active and presses Return, the way a user picks.
// With no match nothing happens, and whenShown then closes the menu unchosen.
void choose(QMenu* menu, const QString& text)
{
    for (QAction* a : menu->actions()) {
        if (a->text() == text) {
            menu->setActiveAction(a);
            QTest::keyClick(menu, Qt::Key_Return);
            return;
        }
    }
}

QByteArray pngBytes()
{
    QImage image(4, 4, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Lists what applyItemProperties set, in a fixed order. Font details appear only when the font
// differs from a default QFont, size only when it differs from base, and the tooltip only when it
// differs from the text.
QString properties(const QAction* a, const QFont& base)
{
    QStringList out;
    if (a->isCheckable())
        out << "checkable";
    if (a->isChecked())
        out << "checked";
    if (!a->isEnabled())
        out << "disabled";
    const QColor fg = a->property("kxMenuFg").value<QColor>();
    if (fg.isValid())
        out << "fg=" + fg.name();
    const QColor bg = a->property("kxMenuBg").value<QColor>();
    if (bg.isValid())
        out << "bg=" + bg.name();
    if (a->font() != QFont()) {
        out << "font";
        if (a->font().bold())
            out << "bold";
        if (a->font().italic())
            out << "italic";
        if (a->font().pointSizeF() != base.pointSizeF())
            out << "size=" + QString::number(a->font().pointSizeF());
    }
    if (!a->icon().isNull())
        out << "icon";
    if (!a->toolTip().isEmpty() && a->toolTip() != a->text())
        out << "tip=" + a->toolTip();
    return out.join(' ');
}

// True if the win32 test layer recorded exactly this call string since the last
// clearRecordedCalls.
bool calledWin32(const char* call)
{
    for (const std::string& c : kelm::win32test::recordedCalls()) {
        if (c == call)
            return true;
    }
    return false;
}

} // namespace

class TestFlashContextMenu : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(kelmtest::installTarnaxWithFakeControl());
        // The native library is linked beside the test binary before ensureNativeLoaded is asked
        // to load it.
        QVERIFY(QFile::link(KELM_BIN_DIR "/libkxnative.so",
                            QCoreApplication::applicationDirPath() + "/libkxnative.so"));
        QVERIFY(kelm::ensureNativeLoaded());
        qunsetenv("KELM_FLASH_CTXMENU");
    }

    // Every test must start with no menu open; a count leaked by an earlier test shows up here.
    void init() { QCOMPARE(kelm::flashContextMenuNesting, 0); }

    void menuLayout_data()
    {
        QTest::addColumn<QByteArray>("description");
        QTest::addColumn<QStringList>("native");
        QTest::addColumn<QString>("shown");
        // Without a description, native texts, empty ones included, are shown as they come.
        // Separators are still trimmed at the edges and doubled ones merged.
        QTest::newRow("native only, texts as they come")
            << QByteArray() << QStringList{"-", "Zoom In", "-", "-", "", "-", "Quality!"}
            << "Zoom In=1|-|=2|-|Quality=3!";
        // With a description, native edit commands follow the game items after a separator and
        // show under their translated ckey text.
        QTest::newRow("separators at the edges and doubled")
            << QByteArray(R"([{"sep":true},{"label":"A","key":"a"},{"sep":true},{"sep":true},)"
                          R"({"label":"B","key":"b"},{"sep":true}])")
            << QStringList{"Copy"} << "A='a'|-|B='b'|-|Sao chép=1";
        // The separator before the hidden X is kept until a visible item follows it, and B is that
        // item.
        QTest::newRow("an invisible item keeps the separator pending")
            << QByteArray(R"([{"label":"A","key":"a"},{"sep":true},{"label":"X","visible":false},)"
                          R"({"label":"B","key":"b"}])")
            << QStringList() << "A='a'|-|B='b'";
        // A described label equal to a native text takes that native's place and id; Paste then
        // shows translated.
        QTest::newRow("described Copy stands for the native one")
            << QByteArray(R"([{"label":"Copy"}])") << QStringList{"Copy", "Paste"} << "Copy=1|-|Dán=2";
        QTest::newRow("an invisible label still hides its native entry")
            << QByteArray(R"([{"label":"Paste","visible":false},{"label":"A","key":"a"}])")
            << QStringList{"Paste"} << "A='a'";
        // Zoom In, Global Settings... and About are dropped; Settings..., Show Debugger and the
        // translated Select All stay with their ids 3, 4 and 6.
        QTest::newRow("kept native rows")
            << QByteArray(R"([{"label":"A","key":"a"}])") << QStringList{"Zoom In",
                                                                         "-",
                                                                         "Global Settings...",
                                                                         "Settings...",
                                                                         "-",
                                                                         "Show Debugger",
                                                                         "About",
                                                                         "Select A&ll...",
                                                                         "-"}
            << "A='a'|-|Settings...=3|-|Show Debugger=4|Chọn tất cả=6";
        // A label in a submenu binds its native entry there, so Cut leaves the top level. An item
        // with neither key nor native carries an empty string.
        QTest::newRow("submenu labels hide natives too")
            << QByteArray(R"([{"label":"Sub","items":[{"label":"C","key":"c"},{"label":"Cut"}]},)"
                          R"({"label":"Nothing"}])")
            << QStringList{"Cut"} << "Sub[C='c'|Cut=1]|Nothing=''";
    }
    void menuLayout()
    {
        QFETCH(QByteArray, description);
        QFETCH(QStringList, native);
        QFETCH(QString, shown);
        Channel channel;
        channel.items = json(description);
        FlashContextMenu handler(&channel, nullptr, nullptr);
        QString seen;
        whenShown([&](QMenu* menu) { seen = layout(menu); });
        // No pick is made, so 0; the layout was taken inside the loop before the menu closed.
        QCOMPARE(handler.showMenu(natives(native), 10, 20), 0);
        QCOMPARE(seen, shown);
        QVERIFY(channel.items.isEmpty());
        // After returning, the handler is neither busy nor holding a menu.
        QVERIFY(!handler.isBusy() && !handler.openMenu());
    }

    void nothingToShow()
    {
        Channel channel;
        channel.items = json(R"([{"label":"A","visible":false},{"sep":true}])");
        FlashContextMenu handler(&channel, nullptr, nullptr);
        // Both calls find nothing visible, first because of hidden items and dropped native rows,
        // then because there are no natives at all.
        QCOMPARE(handler.showMenu(natives({"Zoom In", "Global Settings", "About"}), 0, 0), -1);
        QCOMPARE(handler.showMenu({}, 0, 0), -1);
    }

    // A native pick returns its id (Copy 1, Paste 2). A game item returns 0 and sends one
    // contextMenuPick with its key and its params unless they are null. An item with neither key
    // nor native sends nothing.
    void choices_data()
    {
        QTest::addColumn<QByteArray>("description");
        QTest::addColumn<QString>("pick");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("event");
        QTest::newRow("native entry") << QByteArray() << "Paste" << 2 << "";
        QTest::newRow("described native") << QByteArray(R"([{"label":"Copy"}])") << "Copy" << 1 << "";
        QTest::newRow("game item with object params")
            << QByteArray(R"([{"label":"Go","key":"go","params":{"n":1,"s":["x"]}}])") << "Go" << 0
            << R"(contextMenuPick{"key":"go","params":{"n":1,"s":["x"]}})";
        QTest::newRow("game item, null params left out")
            << QByteArray(R"([{"label":"Go","key":"go","params":null}])") << "Go" << 0
            << R"(contextMenuPick{"key":"go"})";
        QTest::newRow("item without key or native")
            << QByteArray(R"([{"label":"Idle"}])") << "Idle" << 0 << "";
        QTest::newRow("closed without a choice") << QByteArray() << "" << 0 << "";
    }
    void choices()
    {
        QFETCH(QByteArray, description);
        QFETCH(QString, pick);
        QFETCH(int, result);
        QFETCH(QString, event);
        Channel channel;
        channel.items = json(description);
        FlashContextMenu handler(&channel, nullptr, nullptr);
        whenShown([&](QMenu* menu) { choose(menu, pick); });
        QCOMPARE(handler.showMenu(natives({"Copy", "Paste"}), 0, 0), result);
        QCOMPARE(channel.events, event.isEmpty() ? QStringList() : QStringList{event});
    }

    // Return on More opens its submenu; the nested timer then finds the submenu as the active
    // popup and picks Deep inside it.
    void submenuChoice()
    {
        Channel channel;
        channel.items = json(R"([{"label":"More","items":[{"label":"Deep","key":"deep"}]}])");
        FlashContextMenu handler(&channel, nullptr, nullptr);
        whenShown([](QMenu* menu) {
            choose(menu, "More");
            QTimer::singleShot(0, [] {
                if (QMenu* sub = shownMenu())
                    choose(sub, "Deep");
            });
        });
        QCOMPARE(handler.showMenu({}, 0, 0), 0);
        QCOMPARE(channel.events, QStringList{R"(contextMenuPick{"key":"deep"})"});
    }

    void itemProperties_data()
    {
        QTest::addColumn<QJsonObject>("item");
        QTest::addColumn<QString>("expected");
        // Single quotes for double ones keep the rows short.
        const auto obj = [](const char* text) {
            return QJsonDocument::fromJson(QByteArray(text).replace('\'', '"')).object();
        };
        QTest::newRow("checkable false") << obj("{'checkable':false}") << "checkable";
        QTest::newRow("checked") << obj("{'checked':true,'checkable':false}") << "checkable checked";
        QTest::newRow("disabled, tool tip") << obj("{'enabled':false,'tooltip':'hi'}") << "disabled tip=hi";
        // Role names match without regard to case and give fixed colours. A valid color wins, an
        // unparsable one falls back to the role, and SVG names such as navy are accepted.
        QTest::newRow("danger in capitals") << obj("{'role':'DANGER'}") << "fg=#e53935";
        QTest::newRow("colour wins over role") << obj("{'role':'danger','color':'#00ff00'}") << "fg=#00ff00";
        QTest::newRow("bad colour falls to role") << obj("{'color':'nocolour','role':'Ok'}") << "fg=#43a047";
        QTest::newRow("svg name and background")
            << obj("{'color':'navy','bg':'#ffeeaa'}") << "fg=#000080 bg=#ffeeaa";
        // An unknown role and an unparsable background leave nothing set.
        QTest::newRow("unknown role, bad background") << obj("{'role':'loud','bg':'nocolour'}") << "";
        QTest::newRow("font") << obj("{'bold':true,'italic':true,'size':14}") << "font bold italic size=14";
        // bold false and size 0 leave the action's font untouched.
        QTest::newRow("style already the base's") << obj("{'bold':false,'size':0}") << "";
        const QString png = QString::fromLatin1(pngBytes().toBase64());
        QTest::newRow("icon") << QJsonObject{{"icon", png}} << "icon";
        // Base64 that is not an image leaves no icon.
        QTest::newRow("icon not an image") << QJsonObject{{"icon", "QUJD"}} << "";
        // The zero bytes push the payload past kMenuIconMaxBytes, so the icon is refused although
        // it starts with a valid PNG.
        const QByteArray big = pngBytes() + QByteArray(kelm::kMenuIconMaxBytes, '\0');
        QTest::newRow("icon over the cap")
            << QJsonObject{{"icon", QString::fromLatin1(big.toBase64())}} << "";
    }
    void itemProperties()
    {
        QFETCH(QJsonObject, item);
        QFETCH(QString, expected);
        QFont base;
        base.setPointSize(9);
        base.setBold(false);
        QAction action("x");
        kelm::applyItemProperties(&action, item, base);
        QCOMPARE(properties(&action, base), expected);
    }

    // normalizeNativeText drops '&' mnemonics, trailing dots and outer spaces. nativeTextKey
    // matches the result without regard to case against the edit commands and gives an empty key
    // otherwise, even for a longer text that starts with one.
    void nativeTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("normalized");
        QTest::addColumn<QString>("key");
        QTest::newRow("mnemonic") << "&Copy"
                                  << "Copy"
                                  << "ctxmenu.copy";
        QTest::newRow("dots") << "Select A&ll..."
                              << "Select All"
                              << "ctxmenu.selectAll";
        QTest::newRow("case") << " DELETE "
                              << "DELETE"
                              << "ctxmenu.delete";
        QTest::newRow("not an edit command") << "Settings..."
                                             << "Settings"
                                             << "";
        QTest::newRow("longer text") << "Cut here"
                                     << "Cut here"
                                     << "";
    }
    void nativeTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, normalized);
        QFETCH(QString, key);
        QCOMPARE(kelm::normalizeNativeText(text), normalized);
        QCOMPARE(QString::fromLatin1(kelm::nativeTextKey(text)), key);
    }

    // A right click arriving while the menu is open: the open menu closes, the
    // inner call answers 0, the outer finishes with nothing chosen.
    void reenteredFromInsideTheMenu()
    {
        kelmtest::MessageCapture log;
        FlashContextMenu handler(nullptr, nullptr, nullptr);
        int inner = -2;
        int nesting = 0;
        bool busy = false;
        whenShown([&](QMenu* menu) {
            nesting = kelm::flashContextMenuNesting;
            busy = handler.isBusy();
            QCOMPARE(handler.openMenu(), menu);
            // With an entry active, the forced close must still choose nothing; the inner call
            // must close this menu and answer 0 at once instead of nesting a second loop.
            menu->setActiveAction(menu->actions().first());
            inner = handler.showMenu(natives({"Other"}), 5, 5);
        });
        QCOMPARE(handler.showMenu(natives({"Paste"}), 0, 0), 0);
        QCOMPARE(inner, 0);
        // Inside the loop the nesting counter stood at 1, and the handler reported itself busy.
        QCOMPARE(nesting, 1);
        QVERIFY(busy);
        QCOMPARE(log.count("[tarnax][ctxmenu] mo menu moi -> dong menu cu con dang mo"), 1);
        QVERIFY(!handler.isBusy() && !handler.openMenu());
    }

    void otherThreadGetsFlashsOwnMenu()
    {
        Channel channel;
        channel.items = json(R"([{"label":"A","key":"a"}])");
        FlashContextMenu handler(&channel, nullptr, nullptr);
        int answer = 0;
        // Called off the GUI thread, showMenu answers -1 at once and does not take the
        // description, leaving the menu to Flash.
        std::thread([&] { answer = handler.showMenu(natives({"Paste"}), 0, 0); }).join();
        QCOMPARE(answer, -1);
        QCOMPARE(channel.items.size(), 1); // the description is still there for the next menu
        QVERIFY(!handler.isBusy());
    }

    void losingTheForegroundClosesTheMenu()
    {
        kelmtest::MessageCapture log;
        FlashContextMenu handler(nullptr, nullptr, nullptr);
        whenShown([](QMenu* menu) {
            menu->setActiveAction(menu->actions().first());
            long result = 0;
            // WM_ACTIVATEAPP with wParam 1 (activated) leaves the menu open, and 0 (deactivated)
            // closes it at once. Either way the filter returns false, so the message still goes
            // on.
            for (WPARAM active : {WPARAM(1), WPARAM(0)}) {
                MSG msg{};
                msg.message = WM_ACTIVATEAPP;
                msg.wParam = active;
                QVERIFY(!QAbstractEventDispatcher::instance()->filterNativeEvent("windows_generic_MSG", &msg,
                                                                                 &result));
                QCOMPARE(menu->isVisible(), bool(active));
            }
        });
        QCOMPARE(handler.showMenu(natives({"Paste"}), 0, 0), 0);
        QCOMPARE(log.count("[tarnax][ctxmenu] mat foreground (WM_ACTIVATEAPP) -> dong context menu"), 1);
    }

    // A right-button release over an entry would choose it; inside the menu
    // the program swallows it, and after the menu nothing is filtered.
    void rightClicksInsideTheMenuAreSwallowed()
    {
        FlashContextMenu handler(nullptr, nullptr, nullptr);
        whenShown([](QMenu* menu) {
            // A right press and release over the first entry; showMenu still returns 0, so the
            // release chose nothing.
            const QPoint at = menu->actionGeometry(menu->actions().first()).center();
            QMouseEvent press(QEvent::MouseButtonPress, at, Qt::RightButton, Qt::RightButton, Qt::NoModifier);
            QMouseEvent release(QEvent::MouseButtonRelease, at, Qt::RightButton, Qt::NoButton,
                                Qt::NoModifier);
            QApplication::sendEvent(menu, &press);
            QApplication::sendEvent(menu, &release);
        });
        QCOMPARE(handler.showMenu(natives({"Paste"}), 0, 0), 0);

        // A plain QMenu outside showMenu does trigger on the same right release, so the swallowing
        // lasts only while the handler's menu is open.
        QMenu plain;
        QAction* a = plain.addAction("A");
        plain.popup(QPoint(0, 0));
        QSignalSpy triggered(a, &QAction::triggered);
        const QPoint at = plain.actionGeometry(a).center();
        QMouseEvent press(QEvent::MouseButtonPress, at, Qt::RightButton, Qt::RightButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, Qt::RightButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&plain, &press);
        QApplication::sendEvent(&plain, &release);
        QCOMPARE(triggered.size(), 1);
    }

    // The frame timer rests while the menu is open, the mouse state of the
    // main window is repaired after it, on every way out.
    void frameTimerAndMouseRepair_data()
    {
        QTest::addColumn<bool>("throwing");
        QTest::newRow("pick") << false;
        QTest::newRow("exception while sending the pick") << true;
    }
    void frameTimerAndMouseRepair()
    {
        QFETCH(bool, throwing);
        kelmtest::MessageCapture log;
        QWidget window;
        kelm::win32test::adoptWindow(quint64(window.winId()), nullptr, L"Qt5QWindowIcon",
                                     RECT{0, 0, 100, 100});
        kelm::GamePerformanceMode mode;
        mode.enter();
        QVERIFY(mode.isActive());
        // Cleared after entering performance mode, so only calls made by the menu are seen.
        kelm::win32test::clearRecordedCalls();
        Channel channel;
        channel.throwOnEvent = throwing;
        channel.items = json(R"([{"label":"Go","key":"go"}])");
        FlashContextMenu handler(&channel, &window, &mode);
        bool suspended = false;
        whenShown([&](QMenu* menu) {
            // Inside the loop the 1 ms timer period has been ended and not yet begun again; it is
            // begun again after the loop.
            suspended = calledWin32("timeEndPeriod(1)") && !calledWin32("timeBeginPeriod(1)");
            choose(menu, "Go");
        });
        QCOMPARE(handler.showMenu({}, 0, 0), 0);
        QVERIFY(suspended);
        QVERIFY(calledWin32("timeBeginPeriod(1)"));
        // The mouse state of the window is resynced exactly once, whether the pick was sent or
        // threw.
        QCOMPARE(log.count("[flashfix] resync:"), 1);
        // The exception from sending the pick is swallowed and logged once, and showMenu still
        // returns normally.
        QCOMPARE(log.count("[tarnax][ctxmenu] ngoai le trong menu (nuot): game gone"), throwing ? 1 : 0);
        QCOMPARE(kelm::flashContextMenuNesting, 0);
        QVERIFY(!handler.isBusy() && !handler.openMenu());
        // Usable again.
        whenShown([](QMenu* menu) { choose(menu, "Paste"); });
        // The handler works again after the exception: the native Paste pick returns its id 1.
        QCOMPARE(handler.showMenu(natives({"Paste"}), 0, 0), 1);
        mode.leave();
    }

    // The pick reaches the movie through the real game channel, and the
    // description it handed over serves one menu only.
    void pickReachesTheMovie()
    {
        kelm::EventBus bus;
        kelm::GameChannel channel(&bus);
        QNetworkAccessManager nam;
        QWebView view;
        QWebPage& page = *view.page();
        page.settings()->setAttribute(QWebSettings::PluginsEnabled, true);
        auto* plugin = new kelmtest::FlashPluginStandIn(&nam, &page);
        QPointer<kelmtest::MovieStandIn> movie;
        plugin->setMovieMaker([&] { return movie = new kelmtest::MovieStandIn; });
        page.setPluginFactory(plugin);
        page.mainFrame()->setHtml("<embed src='data:application/x-shockwave-flash,x' "
                                  "type='application/x-shockwave-flash' width='100' height='100'>",
                                  QUrl("http://game.test/play"));
        QTRY_VERIFY_WITH_TIMEOUT(movie, 10000);
        channel.bindFrame(page.mainFrame());
        channel.contextMenuItems = json(R"([{"label":"Heal","key":"heal","params":{"hp":5}}])");

        FlashContextMenu handler(&channel, nullptr, nullptr);
        whenShown([](QMenu* menu) { choose(menu, "Heal"); });
        QCOMPARE(handler.showMenu(natives({"Paste"}), 0, 0), 0);
        // The movie receives the pick as an event object with the key and params under data.
        QCOMPARE(movie->events,
                 QStringList{R"({"data":{"key":"heal","params":{"hp":5}},"event":"contextMenuPick"})"});
        QVERIFY(channel.contextMenuItems.isEmpty());

        QString seen;
        whenShown([&](QMenu* menu) { seen = layout(menu); });
        QCOMPARE(handler.showMenu(natives({"Paste"}), 0, 0), 0);
        // With the description taken by the first menu, only the native Paste shows, as it comes.
        QCOMPARE(seen, QStringLiteral("Paste=1"));
    }

    // A session stopped while the control's menu is open keeps the control
    // until the menu loop has returned.
    void controlOutlivesItsOpenMenu()
    {
        kelm::TarnaxWidget widget;
        QString error;
        QVERIFY2(widget.create(&error), qPrintable(error));
        kelm::TarnaxGameSession session(&widget, nullptr, nullptr, nullptr);
        session.start(QUrl("http://portal.test/play"));
        FlashContextMenu handler(nullptr, nullptr, nullptr);
        kelm::TarnaxHooks::setContextMenuHandler(&handler);
        kelmtest::MessageCapture log;
        bool keptWhileOpen = false;
        whenShown([&](QMenu* menu) {
            session.stop();
            // Stopping the session with the menu open defers destroying the control; QTRY polls
            // until the deferral has been logged at least twice.
            QTRY_VERIFY(log.count("[tarnax] menu ngu canh dang mo (vong lap long) -> hoan huy control") >= 2);
            keptWhileOpen = widget.hasControl();
            menu->close();
        });
        QCOMPARE(fake::showContextMenu(GetModuleHandleW(L"Flash.ocx"), nullptr, 1, 1, true), 0);
        QVERIFY(keptWhileOpen);
        // The control is destroyed only after the menu loop has returned.
        QTRY_VERIFY(!widget.hasControl());
        kelm::TarnaxHooks::setContextMenuHandler(nullptr);
    }

    // Flash's own menu call, through tarnax's hook in the control, gets the
    // program's menu and carries out the entry chosen there.
    void theControlsMenuCall()
    {
        kelm::TarnaxWidget widget;
        QString error;
        QVERIFY2(widget.create(&error), qPrintable(error));
        HMODULE control = GetModuleHandleW(L"Flash.ocx");
        QVERIFY(control);
        HWND owner = nullptr;
        Channel channel;
        {
            FlashContextMenu handler(&channel, nullptr, nullptr);
            kelm::TarnaxHooks::setContextMenuHandler(&handler);
            fake::clearCalls();
            QString seen;
            whenShown([&](QMenu* menu) {
                seen = layout(menu);
                choose(menu, "Settings...");
            });
            QCOMPARE(fake::showContextMenu(control, owner, 10, 20, true), 5);
            QCOMPARE(seen, QStringLiteral("Zoom In=1|Zoom Out=2!|Show All=3*|-|Quality=0|Settings...=5|"
                                          "About Adobe Flash Player 32.0.0.465...=7"));
            const auto calls = fake::calls();
            QVERIFY(std::find(calls.begin(), calls.end(), "menu command 5") != calls.end());

            channel.items = json(R"([{"label":"Mine","key":"m"}])");
            whenShown([&](QMenu* menu) { seen = layout(menu); });
            QCOMPARE(fake::showContextMenu(control, owner, 10, 20, true), 0);
            QCOMPARE(seen, QStringLiteral("Mine='m'|-|Settings...=5"));
        }
        // Gone with the handler that was installed.
        QVERIFY(!kelm::TarnaxHooks::contextMenuHandler());
        FlashContextMenu first(nullptr, nullptr, nullptr);
        {
            FlashContextMenu second(nullptr, nullptr, nullptr);
            kelm::TarnaxHooks::setContextMenuHandler(&first);
        }
        // Destroying a handler that is not the installed one leaves the installed handler in
        // place.
        QCOMPARE(kelm::TarnaxHooks::contextMenuHandler(), &first);
        kelm::TarnaxHooks::setContextMenuHandler(nullptr);
        widget.destroyControl();
    }
};

int main(int argc, char** argv)
{
    const int copy = kelmtest::runFromPrivateFolder(argv);
    // A non-negative value is taken as an exit code and ends the process with it; only a negative
    // one lets this process run the tests.
    if (copy >= 0)
        return copy;
    QApplication app(argc, argv);
    TestFlashContextMenu test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_flashcontextmenu.moc"
