/*
 * Drives the application's menu items and remote commands end to end against a real Application,
 * checking log lines, stored settings, window and menu state, and what reaches the default
 * browser. Rows that load tarnax, raise a second input dialog or run a clone worker re-run
 * themselves in a child process; runRowWithTarnax first arranges the program folder, which main
 * makes private to this test. whenModal and acceptBox answer dialogs from a polling timer, because
 * a triggered command blocks inside its dialog until someone answers it. Settings go through
 * KeyValueStore, whose file init() deletes before each test function.
 */
#include "../support/childrow.h"
#include "../support/flashpluginstandin.h"
#include "../support/moviestandin.h"
#include "../support/testutil.h"
#include "../support/win32/fakeflash.h"
#include "../support/win32/privateprogram.h"
#include "app/application.h"
#include "bridge/gamechannel.h"
#include "core/deployment.h"
#include "core/diskwriter.h"
#include "core/i18n.h"
#include "core/keyvaluestore.h"
#include "core/prefs.h"
#include "core/tarnax.h"
#include "features/commandrouter.h"
#include "features/menucontroller.h"
#include "features/navigationcontroller.h"
#include "game/gamehost.h"
#include "game/guardedwebview.h"
#include "game/mainwindow.h"
#include "game/tarnaxgamesession.h"
#include "game/tarnaxwidget.h"
#include "net/platformnetworkmanager.h"
#include "platform/modulelibrary.h"
#include "platform/namedmutex.h"
#include "platform/win32/win32.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QInputDialog>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

// Once a modal dialog is up, hands it to act (on a later event-loop turn).
void whenModal(std::function<void(QWidget*)> act)
{
    // No parent: the timer is freed only when a modal shows. Until then it polls every 5 ms,
    // indefinitely.
    auto* poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w)
            return;
        // Stopped before act runs, so a nested event loop inside act cannot fire the timer again
        // and call act twice.
        poll->stop();
        poll->deleteLater();
        act(w);
    });
    poll->start();
}

// Accepts the next message box and keeps its text.
void acceptBox(QString* text)
{
    whenModal([text](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        // The poll has already stopped, so a modal that is not a QMessageBox is left unanswered.
        if (!box)
            return;
        *text = box->text();
        // Clicking Ok ends the box's exec, which lets the triggered command return.
        box->button(QMessageBox::Ok)->click();
    });
}

// Builds the nested form the router accepts: {"id":id,"action":{"type":type,"payload":payload}}.
QJsonObject command(const QString& id, const QString& type, const QJsonObject& payload)
{
    return {{"id", id}, {"action", QJsonObject{{"type", type}, {"payload", payload}}}};
}

QString programFolder()
{
    // The directory of this executable, which main arranges to be a private copy.
    return QCoreApplication::applicationDirPath();
}

QString tarnaxFile()
{
    return programFolder() + "/" + kelm::platform::nativeFileName("tarnax.dll");
}

} // namespace

// Receives what the program opens in the default browser.
class Browser : public QObject
{
    Q_OBJECT
public:
    // URLs in the order they were opened; init() clears the list for each test.
    QList<QUrl> opened;
public slots:
    // Registered in initTestCase for both http and https, so QDesktopServices::openUrl calls this
    // slot instead of starting a browser.
    void open(const QUrl& url) { opened << url; }
};

class TestCommands : public QObject
{
    Q_OBJECT

    QTemporaryDir m_site;
    Browser m_browser;

    // The game's web-UI pages: the home page holds the movie.
    void writePage(const QString& name, const QByteArray& html)
    {
        QFile f(m_site.path() + "/clientui/kt/" + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(html);
    }

    static QString storedSetting(const QString& section, const QString& key)
    {
        // A fresh store loads from disk, so the value seen is what the application actually
        // flushed.
        kelm::KeyValueStore store;
        store.load();
        return store.value(section, key).toVariant().toString();
    }

    static void store(const QString& section, const QString& key, const QJsonValue& value)
    {
        kelm::KeyValueStore s;
        s.load();
        // A rejected write fails the test here, not later as a wrong stored value.
        QVERIFY(s.setValue(section, key, value));
    }

    // Rows that run in a child process of their own: the tarnax library stays
    // loaded once loaded, a second input dialog in one offscreen process may
    // not take its answer, and a clone worker's result quits every loop.
    static bool inChild() { return kelmtest::inChildRow("KELM_CHILD_ROW"); }
    // Returns the child's exit code; 0 means the row passed there.
    static int runRowInChild() { return kelmtest::runRowInChild("KELM_CHILD_ROW"); }

    // Runs the row in a child with the program folder as setup says: "library"
    // without tarnax, "bare" with tarnax alone, "control" with the fake control.
    static int runRowWithTarnax(const QString& setup)
    {
        // Each setup fault gets its own negative code: -2 if tarnax could not be moved away, -3 if
        // the control could not be installed, -4 if tarnax could not be put back.
        const QString ocxFolder = programFolder() + "/tarnax";
        const QString away = tarnaxFile() + ".away";
        if (setup == "library" && !QFile::rename(tarnaxFile(), away))
            return -2;
        if (setup == "control" &&
            (!QDir().mkpath(ocxFolder) || kelm::fakeflash::install(ocxFolder.toStdString(), "Flash.ocx",
                                                                   kelm::fakeflash::controlImageSpec())
                                              .empty()))
            return -3;
        const int code = runRowInChild();
        // Runs for every setup, so the next row starts without a control.
        QDir(ocxFolder).removeRecursively();
        // Put back even when the child failed, so later rows still find tarnax beside the program.
        if (setup == "library" && !QFile::rename(away, tarnaxFile()))
            return -4;
        return code;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_site.isValid());
        QVERIFY(QDir().mkpath(m_site.path() + "/clientui/kt"));
        // The home page embeds a Flash movie, which customValueDialogs needs and which the channel
        // binds to.
        writePage("home.html",
                  "<html><body><embed src='/game/Loading.swf' "
                  "type='application/x-shockwave-flash' width='200' height='100'></body></html>");
        writePage("serverlist.html", "<html><body>servers</body></html>");
        // Only the web-UI origin is set, pointing at the local folder above.
        kelm::setDeployment(kelm::DeploymentSettings(
            QJsonObject{{"webUiOrigin", QUrl::fromLocalFile(m_site.path()).toString()}}));
        // Only the parent makes the link; a child starts in the same folder with the link already
        // there.
        if (!inChild()) {
            // The program folder is this test's own: tarnax beside it, no control yet.
            QVERIFY(
                QFile::link(QStringLiteral(KELM_BIN_DIR "/") + kelm::platform::nativeFileName("tarnax.dll"),
                            tarnaxFile()));
        }
        QDesktopServices::setUrlHandler("http", &m_browser, "open");
        QDesktopServices::setUrlHandler("https", &m_browser, "open");
    }

    void init()
    {
        // Each test function starts with no stored settings and with the language set back to
        // "vi", since languageCommands changes it.
        QFile::remove(kelm::KeyValueStore::filePath());
        kelm::i18n::setLanguage("vi");
        m_browser.opened.clear();
    }

    void gameSizeCommands_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<int>("percent");
        QTest::addColumn<QString>("log");
        // Window size follows the percent: width is percent*10 and height percent*6, so 60 gives
        // 600x360.
        QTest::newRow("60") << "gameSize.60" << 60 << "[gamesize] chọn 60% (600x360, zoom webview 0.60)";
        QTest::newRow("75") << "gameSize.75" << 75 << "[gamesize] chọn 75% (750x450, zoom webview 0.75)";
        QTest::newRow("100") << "gameSize.100" << 100 << "[gamesize] chọn 100% (1000x600, zoom webview 1.00)";
        QTest::newRow("175") << "gameSize.175" << 175
                             << "[gamesize] chọn 175% (1750x1050, zoom webview 1.75)";
        QTest::newRow("200") << "gameSize.200" << 200
                             << "[gamesize] chọn 200% (2000x1200, zoom webview 2.00)";
    }
    void gameSizeCommands()
    {
        QFETCH(QString, item);
        QFETCH(int, percent);
        QFETCH(QString, log);
        // 125 is stored first, so every row is a real change.
        store("game", "sizePercent", 125);
        kelm::Application app{kelm::CloneLaunchArgs()};
        app.start();
        kelmtest::MessageCapture cap;
        app.menuController()->trigger(item);
        QCOMPARE(cap.count(log), 1);
        kelm::MainWindow* w = app.mainWindow();
        // A worked case: at 75 the expected size is 750 x (450 + 1 + menu bar height). The menu
        // bar is counted only when it is visible.
        const int menuBar = w->menuBar()->isVisibleTo(w) ? w->menuBar()->sizeHint().height() : 0;
        QCOMPARE(w->size(), QSize(percent * 10, percent * 6 + 1 + menuBar));
        // The view keeps its zoom in single precision.
        QVERIFY(qAbs(app.gameHost()->view()->zoomFactor() - percent / 100.0) < 1e-6);
        // Flushed so the store read below sees the write on disk.
        app.diskWriter()->flush();
        QCOMPARE(storedSetting("game", "sizePercent"), QString::number(percent));
    }

    void languageCommands_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("menuText");
        QTest::newRow("en") << "en"
                            << "English";
        QTest::newRow("vi") << "vi"
                            << "Tiếng Việt";
    }
    void languageCommands()
    {
        QFETCH(QString, code);
        // The other language is stored first, so the command is a real change.
        store("ui", "lang", code == "vi" ? "en" : "vi");
        kelm::Application app{kelm::CloneLaunchArgs()};
        app.start();
        app.menuController()->trigger("lang." + code);
        QCOMPARE(kelm::i18n::currentLanguage(), code);
        app.diskWriter()->flush();
        QCOMPARE(storedSetting("ui", "lang"), code);
    }

    // What was stored shows in the menus at the next start; a clone worker
    // keeps its own window size.
    void restoredAtStart_data()
    {
        QTest::addColumn<bool>("clone");
        QTest::addColumn<QJsonValue>("size");
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("sizeChoice");
        QTest::addColumn<int>("windowPercent");
        QTest::newRow("stored 125, en") << false << QJsonValue(125) << "en"
                                        << "gameSize.125" << 125;
        // 90 is not offered as a choice and shows as 100. The text "150" is not taken as a number
        // and also gives 100.
        QTest::newRow("stored 90 snaps to 100") << false << QJsonValue(90) << "vi"
                                                << "gameSize.100" << 100;
        QTest::newRow("stored text") << false << QJsonValue("150") << "en"
                                     << "gameSize.100" << 100;
        // A clone worker checks no size item and keeps a 100% window despite the stored 150.
        QTest::newRow("clone worker") << true << QJsonValue(150) << "en"
                                      << "" << 100;
    }
    void restoredAtStart()
    {
        QFETCH(bool, clone);
        QFETCH(QJsonValue, size);
        QFETCH(QString, lang);
        QFETCH(QString, sizeChoice);
        QFETCH(int, windowPercent);
        // A clone worker ends the process's event loops with its result.
        if (clone && !inChild()) {
            QCOMPARE(runRowInChild(), 0);
            return;
        }
        store("game", "sizePercent", size);
        store("ui", "lang", lang);
        store("game", "flashMode", "activex");
        kelm::CloneLaunchArgs args;
        if (clone)
            args = kelm::parseCloneArgs({"--clone-worker", "--clone-user=A", "--clone-svid=1"});
        kelmtest::MessageCapture cap;
        kelm::Application app(args);
        app.start();
        kelm::MenuController* menus = app.menuController();
        QCOMPARE(menus->groupChoice("gameSize"), sizeChoice);
        QCOMPARE(app.mainWindow()->gameSizePercent(), windowPercent);
        // Only a non-clone start logs restoring the stored size.
        QCOMPARE(cap.count("[gamesize] khôi phục cỡ đã lưu:"), clone ? 0 : 1);
        QCOMPARE(menus->groupChoice("language"), "lang." + lang);
        // No control beside the program: the stored ActiveX choice shows as NPAPI.
        QCOMPARE(menus->groupChoice("flashMode"), QString("flashMode.npapi"));
        // The restore line carries the NPAPI label, not the stored ActiveX choice.
        QCOMPARE(cap.count("[flashmode] khôi phục lựa chọn đã lưu: " +
                           kelm::prefs::flashModeLabel(kelm::FlashMode::Npapi)),
                 1);
        // Restoring shows, it does not store.
        QCOMPARE(storedSetting("game", "flashMode"), QString("activex"));
        // The items the user sees checked.
        menus->applyScreen(kelm::NavigationController::Home);
        const auto& items = menus->screenMenus(kelm::NavigationController::Home)->actions;
        for (const QString& id :
             {QString("gameSize.%1").arg(windowPercent), "lang." + lang, QString("flashMode.npapi")})
            QVERIFY2(items.value(id) && items.value(id)->isChecked(), qPrintable(id));
    }

    void flashModeCommands_data()
    {
        QTest::addColumn<QString>("setup"); // library, bare, control
        QTest::addColumn<QString>("item");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("reason"); // empty: no box
        QTest::newRow("npapi") << "bare"
                               << "flashMode.npapi"
                               << "npapi"
                               << "";
        QTest::newRow("activex, no library") << "library"
                                             << "flashMode.activex"
                                             << "npapi" << kelm::prefs::activeXMissingText();
        QTest::newRow("activex, no control") << "bare"
                                             << "flashMode.activex"
                                             << "npapi"
                                             << "khong co file .ocx trong ";
        QTest::newRow("activex, control") << "control"
                                          << "flashMode.activex"
                                          << "activex"
                                          << "";
    }
    void flashModeCommands()
    {
        QFETCH(QString, setup);
        QFETCH(QString, item);
        QFETCH(QString, stored);
        QFETCH(QString, reason);
        // The parent only arranges the folder and runs this row in a child; the checks run in the
        // child.
        if (!inChild()) {
            QCOMPARE(runRowWithTarnax(setup), 0);
            return;
        }
        kelmtest::MessageCapture cap;
        kelm::Application app{kelm::CloneLaunchArgs()};
        app.start();
        kelm::MenuController* menus = app.menuController();
        menus->applyScreen(kelm::NavigationController::Home);
        QAction* activeX =
            menus->screenMenus(kelm::NavigationController::Home)->actions.value("flashMode.activex");
        QVERIFY(activeX);
        // The ActiveX item is enabled only when the control was installed.
        QCOMPARE(activeX->isEnabled(), setup == "control");
        // The reason ActiveX is unusable is logged once at start, and not at all with the control
        // present.
        QCOMPARE(cap.count("[flashmode] ActiveX không dùng được: "), setup == "control" ? 0 : 1);

        QString boxText;
        // The box is answered only in rows that expect one. Otherwise whenModal would keep
        // polling.
        if (!reason.isEmpty())
            acceptBox(&boxText);
        // Triggered as the menu would, whether the item is enabled or not.
        menus->trigger(item);
        app.diskWriter()->flush();
        // A refused ActiveX choice stores "npapi".
        QCOMPARE(storedSetting("game", "flashMode"), stored);
        if (reason.isEmpty()) {
            QVERIFY(boxText.isEmpty());
            QCOMPARE(cap.count("[flashmode] chọn " +
                               kelm::prefs::flashModeLabel(stored == "activex" ? kelm::FlashMode::ActiveX
                                                                               : kelm::FlashMode::Npapi)),
                     1);
            QCOMPARE(menus->groupChoice("flashMode"), item);
        } else {
            // The refusal reason is logged once under code A1002.
            QVERIFY(cap.count("[#A1002] " + reason) == 1);
            // Only the translated text before the %2 placeholder is compared, with %1 filled by
            // the ActiveX label. The reason and fallback that follow are checked separately.
            QVERIFY2(boxText.startsWith(kelm::i18n::tr("dlg.flashMode.unavailable")
                                            .arg(kelm::prefs::flashModeLabel(kelm::FlashMode::ActiveX))
                                            .section("%2", 0, 0)),
                     qPrintable(boxText));
            // The box ends by naming the NPAPI fallback, followed by a full stop.
            QVERIFY(boxText.endsWith(kelm::prefs::flashModeLabel(kelm::FlashMode::Npapi) + "."));
            QCOMPARE(menus->groupChoice("flashMode"), QString("flashMode.npapi"));
        }
    }

    // The ActiveX stack's way into the game at each entry.
    void activeXNavigation_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("createFails");
        QTest::addColumn<bool>("played");
        // Only the last row reaches the game. The others stop on the stored choice, the missing
        // library, the missing control or a failed create.
        QTest::newRow("npapi stored") << "control"
                                      << "npapi" << false << false;
        QTest::newRow("no library") << "library"
                                    << "activex" << false << false;
        QTest::newRow("no control") << "bare"
                                    << "activex" << false << false;
        QTest::newRow("control cannot be made") << "control"
                                                << "activex" << true << false;
        QTest::newRow("played") << "control"
                                << "activex" << false << true;
    }
    void activeXNavigation()
    {
        QFETCH(QString, setup);
        QFETCH(QString, stored);
        QFETCH(bool, createFails);
        QFETCH(bool, played);
        if (!inChild()) {
            QCOMPARE(runRowWithTarnax(setup), 0);
            return;
        }
        store("game", "flashMode", stored);
        kelm::Application app{kelm::CloneLaunchArgs()};
        app.start();
        kelm::TarnaxWidget widget;
        // The session is built on the widget with the three other arguments left null.
        kelm::TarnaxGameSession session(&widget, nullptr, nullptr, nullptr);
        int cookieAsks = 0;
        // Counts how often the session asks for the game's cookies.
        session.setCookieProvider([&] {
            ++cookieAsks;
            return app.gameCookies();
        });
        if (createFails)
            kelm::fakeflash::setFailure("CreateInstance", E_FAIL);
        kelmtest::MessageCapture cap;
        // Returns true only when the control was made and navigated.
        QCOMPARE(app.navigateActiveX(&widget, &session, "https://play.example/game"), played);
        // Cleared right after the call, so no later step sees the failure.
        kelm::fakeflash::clearFailures();
        // The create failure is logged once, only in the row that forces it.
        QCOMPARE(cap.count("[tarnax] khong dung duoc control: "), createFails ? 1 : 0);
        QCOMPARE(widget.hasControl(), played);
        // A started entry is tarnax's request filter and took the game's cookies.
        QCOMPARE(kelm::TarnaxHooks::requestFilter() == &session, played);
        // Cookies are asked for exactly once when the game starts, and never otherwise.
        QCOMPARE(cookieAsks, played ? 1 : 0);
        // Stopped explicitly before the widget and session leave scope.
        session.stop();
    }

    void updateCommandChecks()
    {
        kelm::Application app{kelm::CloneLaunchArgs()};
        app.start();
        kelmtest::MessageCapture cap;
        QString boxText;
        acceptBox(&boxText);
        app.menuController()->trigger("update");
        // No manifest address here: the check says so in its box.
        QTRY_VERIFY(!boxText.isEmpty());
        // The missing manifest is logged once under code U1001.
        QCOMPARE(cap.count("[#U1001]"), 1);
    }

    void homeLeavesGameMode()
    {
        kelm::Application app{kelm::CloneLaunchArgs()};
        app.start();
        kelm::NavigationController* nav = app.navigation();
        nav->navigate("serverlist.html", QString(), true);
        nav->setGameMode(true);
        // The spy starts after game mode is switched on, so it counts only the change made by
        // "home".
        QSignalSpy modes(nav, &kelm::NavigationController::gameModeChanged);
        app.menuController()->trigger("home");
        QVERIFY(!nav->gameMode());
        QCOMPARE(modes.count(), 1);
        QCOMPARE(nav->currentPage(), QString("home.html"));
        // Page loads finish on later turns, so this polls for the view's URL.
        QTRY_COMPARE(app.gameHost()->currentUrl().fileName(), QString("home.html"));
    }

    void screenshotCommand_data()
    {
        QTest::addColumn<bool>("shown");
        QTest::newRow("saved") << true;
        QTest::newRow("window hidden") << false;
    }
    void screenshotCommand()
    {
        QFETCH(bool, shown);
        kelm::Application app{kelm::CloneLaunchArgs()};
        app.start();
        // Hidden before the command, so the screenshot finds the window not visible.
        if (!shown)
            app.mainWindow()->hide();
        kelmtest::MessageCapture cap;
        QString boxText;
        if (!shown)
            acceptBox(&boxText);
        app.menuController()->trigger("screenshot");
        if (!shown) {
            // The hidden window is logged under code A1003, and a box is shown.
            QCOMPARE(cap.count("[#A1003] window is not visible"), 1);
            QVERIFY(!boxText.isEmpty());
            return;
        }
        const QString line = cap.find("[shot] da luu: ");
        QVERIFY2(line.endsWith(" (clipboard=1)"), qPrintable(cap.lines().join('\n')));
        // A worked case: from "[shot] da luu: P (clipboard=1)" this takes P.
        const QString path = line.mid(QString("[shot] da luu: ").size()).section(" (clipboard=", 0, 0);
        QVERIFY(path.contains("/KelmScreenShot/KelmTool_"));
        // The saved file must load as an image.
        QVERIFY(!QImage(path).isNull());
    }

    // Custom turn time and speed go to the movie as game events.
    void customValueDialogs_data()
    {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QVariant>("value"); // invalid: cancel
        QTest::addColumn<QString>("event");
        // The turn time sent is the entered value plus one: 0 gives 1 and 30 gives 31. Cancelling
        // sends no event.
        QTest::newRow("turn time 0") << "turntime.custom" << QVariant(0)
                                     << R"({"data":{"enable":true,"time":1},"event":"widenTurnTimeExecute"})";
        QTest::newRow("turn time 30")
            << "turntime.custom" << QVariant(30)
            << R"({"data":{"enable":true,"time":31},"event":"widenTurnTimeExecute"})";
        QTest::newRow("turn time cancelled") << "turntime.custom" << QVariant() << "";
        QTest::newRow("speed 2.5") << "speed.custom" << QVariant(2.5)
                                   << R"({"data":{"speed":2.5},"event":"cheatSpeedApply"})";
    }
    void customValueDialogs()
    {
        QFETCH(QString, item);
        QFETCH(QVariant, value);
        QFETCH(QString, event);
        // Run in a child, since a second input dialog in one offscreen process may not take its
        // answer.
        if (!inChild()) {
            QCOMPARE(runRowInChild(), 0);
            return;
        }
        kelm::Application app{kelm::CloneLaunchArgs()};
        app.start();
        // In place before the first page is parsed: loading runs on later turns.
        kelm::GameHost* host = app.gameHost();
        // The plug-in factory must be set before the home page is parsed, or the movie would never
        // be made.
        auto* plugin = new kelmtest::FlashPluginStandIn(host->networkManager(), host->view());
        QPointer<kelmtest::MovieStandIn> movie;
        // The movie is made when the page embeds it. The QPointer nulls if it is later deleted.
        plugin->setMovieMaker([&movie] { return movie = new kelmtest::MovieStandIn; });
        host->view()->page()->setPluginFactory(plugin);
        // The home page holds the movie; the channel binds to its frame.
        QTRY_VERIFY_WITH_TIMEOUT(movie && app.gameChannel()->frame(), 20000);

        int offered = -1;
        whenModal([&](QWidget* w) {
            auto* dialog = qobject_cast<QInputDialog*>(w);
            if (!dialog)
                return;
            // A double-input dialog records 100 only to mark that it was seen.
            offered = dialog->inputMode() == QInputDialog::IntInput ? dialog->intValue() : 100;
            // An invalid value means cancel: the dialog is rejected and no event should follow.
            if (!value.isValid())
                return dialog->reject();
            if (dialog->inputMode() == QInputDialog::IntInput)
                dialog->setIntValue(value.toInt());
            else
                dialog->setDoubleValue(value.toDouble());
            dialog->accept();
        });
        app.menuController()->trigger(item);
        QVERIFY(offered >= 0);
        // The movie receives exactly one event, or none after a cancel.
        QCOMPARE(movie->events, event.isEmpty() ? QStringList() : QStringList{event});
    }

    void remoteNavigate_data()
    {
        QTest::addColumn<bool>("gameMode");
        QTest::addColumn<QJsonObject>("payload");
        QTest::addColumn<QString>("page"); // page shown afterwards
        QTest::newRow("page") << false << QJsonObject{{"screen", "home.html"}} << "home.html";
        // An empty, missing or unknown screen leaves serverlist.html showing.
        QTest::newRow("empty screen") << false << QJsonObject{{"screen", ""}} << "serverlist.html";
        QTest::newRow("no screen") << false << QJsonObject{{"params", "a=1"}} << "serverlist.html";
        QTest::newRow("unknown page") << false << QJsonObject{{"screen", "../x.html"}} << "serverlist.html";
        // In game mode a navigate is deferred unless it carries "force".
        QTest::newRow("game mode defers")
            << true << QJsonObject{{"screen", "home.html"}} << "serverlist.html";
        QTest::newRow("force in game mode")
            << true << QJsonObject{{"screen", "home.html"}, {"force", true}} << "home.html";
    }
    void remoteNavigate()
    {
        QFETCH(bool, gameMode);
        QFETCH(QJsonObject, payload);
        QFETCH(QString, page);
        kelm::Application app{kelm::CloneLaunchArgs()};
        app.start();
        kelm::NavigationController* nav = app.navigation();
        nav->navigate("serverlist.html", QString(), true);
        QTRY_COMPARE(app.gameHost()->currentUrl().fileName(), QString("serverlist.html"));
        nav->setGameMode(gameMode);
        // Every row adds params, so the loaded page's query can be checked.
        payload.insert("params", "from=cmd");
        app.commandRouter()->dispatch(command("nav-1", "navigate", payload));
        QCOMPARE(nav->currentPage(), page);
        QTRY_COMPARE(app.gameHost()->currentUrl().fileName(), page);
        if (page == "home.html")
            QVERIFY(app.gameHost()->currentUrl().query().endsWith("&from=cmd"));
    }

    void remoteOpenUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opened");
        QTest::newRow("http") << "http://example.com/a?b=1" << true;
        QTest::newRow("https") << "https://example.com/" << true;
        QTest::newRow("upper-case scheme") << "HTTPS://example.com/" << true;
        // A 1 MiB path is still opened.
        QTest::newRow("huge") << "https://example.com/" + QString(1 << 20, 'a') << true;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("data") << "data:text/html,<b>x</b>" << false;
        QTest::newRow("ftp") << "ftp://example.com/" << false;
        QTest::newRow("no scheme") << "example.com" << false;
        QTest::newRow("invalid") << "http://[::1" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("http without host") << "http://" << false;
        QTest::newRow("https without host") << "https://" << false;
        QTest::newRow("http then javascript") << "http:javascript:alert(1)" << false;
        QTest::newRow("https then file") << "https:file:///etc/passwd" << false;
        QTest::newRow("escaped backslashes") << "http:/%5C%5Cevil.example" << false;
    }
    void remoteOpenUrl()
    {
        QFETCH(QString, url);
        QFETCH(bool, opened);
        kelm::Application app{kelm::CloneLaunchArgs()};
        app.start();
        kelmtest::MessageCapture cap;
        // A distinct id per row keeps one row's command from being taken as a repeat of another's.
        const QString id = QStringLiteral("url-%1").arg(QTest::currentDataTag());
        app.commandRouter()->dispatch(command(id, "open_url", {{"url", url}}));
        // The same command again, as a second delivery or another instance.
        app.commandRouter()->dispatch(command(id, "open_url", {{"url", url}}));
        QCOMPARE(m_browser.opened.size(), opened ? 1 : 0);
        if (opened)
            QCOMPARE(m_browser.opened.first(), QUrl(url, QUrl::TolerantMode));
        // A refused URL is logged on both dispatches, so the count is 2.
        QCOMPARE(cap.count("[cmd] open_url bo qua URL khong phai http/https: \"" + url + "\""),
                 opened ? 0 : 2);
    }

    void openUrlShownByAnotherProcess()
    {
        QProcess holder;
        // The helper prints "marked" once it holds the marker for this command id.
        holder.start(QStringLiteral(KELM_BIN_DIR "/kelm_notice_holder"), {"openurl:cmd-elsewhere"});
        QVERIFY(holder.waitForReadyRead(10000));
        QCOMPARE(holder.readLine().trimmed(), QByteArray("marked"));
        kelm::Application app{kelm::CloneLaunchArgs()};
        app.start();
        app.commandRouter()->dispatch(
            command("cmd-elsewhere", "open_url", {{"url", "https://example.com/"}}));
        // While another process holds the marker, the command opens nothing here.
        QVERIFY(m_browser.opened.isEmpty());
        // Closing its input ends the holder, as waitForFinished then confirms.
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(10000));
        // Once the marker is gone the command counts as new on this machine.
        app.commandRouter()->dispatch(
            command("cmd-elsewhere", "open_url", {{"url", "https://example.com/"}}));
        QCOMPARE(m_browser.opened.size(), 1);
    }

    void openUrlWithoutMarkerOpensNothing()
    {
        kelm::Application app{kelm::CloneLaunchArgs()};
        app.start();
        // The lock folder turns into a file: no marker can be made.
        const QString locks = kelm::platform::NamedMutex::lockDirectory();
        QVERIFY(!locks.isEmpty());
        QVERIFY(QFile::rename(locks, locks + ".away"));
        QFile blocker(locks);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        app.commandRouter()->dispatch(command("cmd-nomark", "open_url", {{"url", "https://example.com/"}}));
        // Restored before the assert, so a failing check cannot leave the folder moved away.
        QVERIFY(QFile::remove(locks));
        QVERIFY(QFile::rename(locks + ".away", locks));
        // With no marker made, the URL is not opened.
        QVERIFY(m_browser.opened.isEmpty());
    }

    void npapiHookRetries()
    {
        // No plug-in module is loaded here, so the hook cannot go in yet.
        kelm::Application app{kelm::CloneLaunchArgs()};
        app.start();
        // A 1 ms interval lets all the retries run within QTRY's wait.
        app.setNpapiHookRetryInterval(1);
        app.installNpapiContextMenuHook();
        // The first try is counted synchronously, before any timer fires.
        QCOMPARE(app.npapiHookTries, 1);
        QTRY_COMPARE(app.npapiHookTries, kelm::Application::kNpapiHookMaxRetries);
        // A new Game screen starts the tries again.
        app.npapiHookTries = 0;
        app.installNpapiContextMenuHook();
        QTRY_COMPARE(app.npapiHookTries, kelm::Application::kNpapiHookMaxRetries);

        // Once the plug-in is loaded the hook goes in at the first try.
        const std::string plugin = kelm::fakeflash::install(
            QDir::tempPath().toStdString(), "NPSWF64_32_0_0_465.dll", kelm::fakeflash::npapiImageSpec());
        // Loading the fakeflash NPAPI image puts the plug-in module in the process.
        QVERIFY(LoadLibraryW(kelm::win32::fromUtf8(plugin).c_str()));
        kelmtest::MessageCapture cap;
        app.npapiHookTries = 0;
        app.installNpapiContextMenuHook();
        // A hook that goes in at once leaves the try count at 0.
        QCOMPARE(app.npapiHookTries, 0);
        QCOMPARE(cap.count("[tarnax][ctxmenu] hook TrackPopupMenu (NPAPI) = BAT"), 1);
    }
};

int main(int argc, char** argv)
{
    // The program folder is this test's own, so tarnax and the control beside
    // "the program" are what each row puts there.
    const int copy = kelmtest::runFromPrivateFolder(argv);
    // A non-negative value is the exit code this process ends with; otherwise this run carries on
    // as the test itself.
    if (copy >= 0)
        return copy;
    // QApplication rather than QCoreApplication, because the tests show windows, menus and
    // dialogs.
    QApplication app(argc, argv);
    TestCommands test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_commands.moc"
