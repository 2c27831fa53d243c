/*
 * Tests Application's composition and start-up in the main instance and in a clone worker: which
 * services exist, how storage, language, resources and the updater log are treated at start, and
 * that teardown releases members in exact reverse of kMemberOrder. Release order is captured
 * through TeardownObserver. Data-driven cases repeat with main and clone launch arguments. The
 * watchdog case runs this executable again as a child process, selected by KELM_TEST_CHILD, and
 * reads the child's printed answer.
 */
#include "../support/programfolder.h"
#include "../support/testutil.h"
#include "app/application.h"
#include "app/startup.h"
#include "bridge/bridgerouter.h"
#include "bridge/gamechannel.h"
#include "bridge/nativebridge.h"
#include "core/deployment.h"
#include "core/deviceinfo.h"
#include "core/diskwriter.h"
#include "core/i18n.h"
#include "core/keyvaluestore.h"
#include "core/kxnative.h"
#include "core/memorywatchdog.h"
#include "core/nativeloader.h"
#include "core/safeapplication.h"
#include "features/accountstore.h"
#include "features/cloneworker.h"
#include "features/menucontroller.h"
#include "features/menutable.h"
#include "game/flashlso.h"
#include "game/mainwindow.h"
#include "game/startupcoordinator.h"
#include "game/updatecoordinator.h"
#include "net/apiclient.h"
#include "net/apitransport.h"
#include "net/loguploader.h"
#include "net/networkclient.h"
#include "net/resourcemanager.h"
#include "platform/webmedia.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QWebFrame>
#include <QWebPage>
#include <QtTest>

#include <atomic>
#include <cstdio>

// The member order of the composition table. The application must release
// whatever it created in exactly the reverse of this order.
static const QStringList kMemberOrder = {
    "disk writer",
    "device identity",
    "network manager",
    "JSON client",
    "backend public key",
    "log uploader",
    "resource downloader",
    "tray notifier",
    "API client",
    "key-value store",
    "API transport",
    "account store",
    "main router",
    "page bridge",
    "game host",
    "navigation",
    "performance mode",
    "memory watchdog",
    "main window",
    "event bus",
    "game channel",
    "task scheduler",
    "panel manager",
    "module context",
    "menu controller",
    "module registry",
    "ActiveX widget",
    "entry resolver",
    "ActiveX session",
    "web windows",
    "clone check-in",
    "clone worker",
    "maintenance",
    "start-up",
    "update",
    "accounts",
    "language",
    "remote commands",
    "context menu",
};

// Most cases build, start and destroy an Application inside a scope, so each also runs a full
// teardown.
class TestApplication : public QObject
{
    Q_OBJECT
private slots:
    // The built program folder (this test's own) has a plug-in folder that
    // holds nothing, so WebKit loads none of the folder's libraries as
    // plug-ins.
    void builtProgramFolderHasAnEmptyPluginFolder()
    {
        // Returns the flash folder beside the executable and exports it as QTWEBKIT_PLUGIN_PATH;
        // the folder must list no entries.
        const QString folder = kelm::startup::setupFlashPluginPath();
        QCOMPARE(folder, QCoreApplication::applicationDirPath() + QStringLiteral("/flash"));
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
        QCOMPARE(qgetenv("QTWEBKIT_PLUGIN_PATH"), QFile::encodeName(folder));
    }

    // The media set-up on its worker races the first page's script world,
    // which makes the engine ask for the same set-up on the GUI thread.
    void webMediaWarmsUpBesideTheFirstPage()
    {
        // Starts the media set-up on a worker and at once makes a page with a script world; the
        // native bridge must still answer from script.
        kelm::startup::warmUpWebMedia();
        kelm::BridgeRouter router;
        kelm::NativeBridge bridge(&router);
        QWebPage page;
        bridge.attachFrame(page.mainFrame());
        page.mainFrame()->setHtml("<html><script>window.d = typeof zvNative.describe();</script></html>");
        QCOMPARE(page.mainFrame()->evaluateJavaScript("window.d").toString(), QStringLiteral("string"));
        // Waits until the worker's set-up is finished before prepareWebMedia is checked.
        QThreadPool::globalInstance()->waitForDone();
        QVERIFY(kelm::platform::prepareWebMedia());
    }

    // The first script world is made only once the media set-up is done: the
    // set-up waits here behind a job that holds the pool's only thread.
    void theFirstScriptWorldWaitsForTheMediaSetUp()
    {
        QThreadPool* pool = QThreadPool::globalInstance();
        // Drains earlier jobs so the single thread is free for the blocking one.
        QVERIFY(pool->waitForDone(60000));
        const int threads = pool->maxThreadCount();
        // With one thread, the 1.5-second job runs first and the warm-up queues behind it.
        // aheadDone being true right after start proves that the first script world waited for
        // both.
        pool->setMaxThreadCount(1);
        std::atomic<bool> aheadDone{false};
        pool->start([&aheadDone] {
            QThread::msleep(1500);
            aheadDone = true;
        });
        kelm::startup::warmUpWebMedia();
        {
            kelm::Application app{kelm::CloneLaunchArgs()};
            app.start();
            QVERIFY(aheadDone);
        }
        QVERIFY(pool->waitForDone(60000));
        // Restores the pool size for later tests.
        pool->setMaxThreadCount(threads);
    }

    void backendServicesAreWired()
    {
        kelm::Application app{kelm::CloneLaunchArgs()};
        app.start();
        QVERIFY(app.networkManager() && app.networkManager()->property("kxBearerForced").toBool());
        QVERIFY(app.jsonClient() && app.apiClient() && app.apiTransport());
        QCOMPARE(app.jsonClient()->transport(), app.apiTransport());
        // clone.mode answers false here; the same call answers true in a clone worker.
        QCOMPARE(app.gameChannel()->router()->dispatchSync("clone.mode", {}).value("result"),
                 QJsonValue(QJsonObject{{"value", false}}));
    }

    // A clone worker's menus come from the main instance's table, screen by screen.
    void cloneWorkerHasTheMainMenus()
    {
        // Lists each screen's menu action names, sorted so the maps compare by content; a screen
        // without menus gives an empty list.
        const auto menusOf = [](const kelm::CloneLaunchArgs& args) {
            kelm::Application app(args);
            app.start();
            QMap<int, QStringList> ids;
            for (int screen : kelm::MenuTable::build().screens()) {
                const auto* menus = app.menuController()->screenMenus(screen);
                QStringList names = menus ? menus->actions.keys() : QStringList();
                names.sort();
                ids.insert(screen, names);
            }
            return ids;
        };
        const auto main = menusOf(kelm::CloneLaunchArgs());
        QVERIFY(!main.isEmpty() && !main.first().isEmpty());
        // Clone arguments with user A and server id 1 must yield exactly the main instance's map.
        QCOMPARE(menusOf(kelm::parseCloneArgs({"--clone-worker", "--clone-user=A", "--clone-svid=1"})), main);
    }

    void teardownReleasesInReverseMemberOrder_data()
    {
        QTest::addColumn<bool>("clone");
        QTest::newRow("main") << false;
        QTest::newRow("clone") << true;
    }
    void teardownReleasesInReverseMemberOrder()
    {
        QFETCH(bool, clone);
        kelm::CloneLaunchArgs args;
        if (clone) {
            args = kelm::parseCloneArgs({"--clone-worker", "--clone-user=A", "--clone-svid=1"});
        }
        QStringList released;
        // Appends each released member's name; cleared after the scope so no later release writes
        // here.
        kelm::TeardownObserver::set([&](const char* name) { released << QString::fromLatin1(name); });
        {
            kelm::Application app(args);
            app.start();
        }
        kelm::TeardownObserver::set({});

        QVERIFY(!released.isEmpty());
        QVERIFY(released.contains("main window"));
        // Members that both the main instance and a clone worker must create and release.
        for (const char* name :
             {"device identity", "event bus", "task scheduler", "panel manager", "module context",
              "module registry", "main router", "page bridge", "tray notifier", "menu controller", "language",
              "remote commands", "game host", "start-up", "game channel"})
            QVERIFY2(released.contains(name), name);
        // Each name must have a smaller table index than the one before it, so releases follow the
        // table reversed, any duplicate fails, and members never created are simply absent.
        // Example: "main window" (18) then "navigation" (15) passes, but the reverse order fails.
        int last = kMemberOrder.size();
        for (const QString& name : released) {
            const int idx = kMemberOrder.indexOf(name);
            QVERIFY2(idx >= 0, qPrintable("not in the member table: " + name));
            QVERIFY2(idx < last, qPrintable("released out of order: " + name));
            last = idx;
        }
        // Performance mode only in the main instance with kxnative loaded.
        QCOMPARE(released.contains("performance mode"), !clone && kelm::ensureNativeLoaded());
    }

    void coreServicesComeFirst_data()
    {
        QTest::addColumn<bool>("clone");
        QTest::newRow("main") << false;
        QTest::newRow("clone") << true;
    }
    void coreServicesComeFirst()
    {
        QFETCH(bool, clone);
        kelm::CloneLaunchArgs args;
        if (clone)
            args = kelm::parseCloneArgs({"--clone-worker", "--clone-user=A", "--clone-svid=1"});
        // Removes the store file so the value read afterwards comes only from this run.
        QFile::remove(kelm::KeyValueStore::filePath());
        {
            kelm::Application app(args);
            app.start();
            QVERIFY(app.diskWriter());
            QVERIFY(app.keyValueStore());
            QVERIFY(app.keyValueStore()->isLoaded());
            // A clone worker sees the main program's settings but never writes them.
            QCOMPARE(app.keyValueStore()->isReadOnly(), clone);
            // setValue succeeds even in a read-only store, but only the main instance's value
            // reaches disk: 42 there, and 0 from the missing key in a clone.
            QVERIFY(app.keyValueStore()->setValue("update", "snoozeUntilMs", 42));
        }
        // The teardown lets the last queued save reach the disk first.
        kelm::KeyValueStore after;
        after.load();
        QCOMPARE(after.value("update", "snoozeUntilMs").toInt(), clone ? 0 : 42);
    }

    void storageDefaultsOnFirstTurn_data()
    {
        QTest::addColumn<bool>("clone");
        QTest::newRow("main") << false;
        QTest::newRow("clone") << true;
    }
    void storageDefaultsOnFirstTurn()
    {
        QFETCH(bool, clone);
        QTemporaryDir appData;
        // APPDATA points at an empty temporary folder, so the settings file cannot exist before
        // start.
        qputenv("APPDATA", appData.path().toUtf8());
        kelm::CloneLaunchArgs args;
        if (clone)
            args = kelm::parseCloneArgs({"--clone-worker", "--clone-user=A", "--clone-svid=1"});
        kelm::Application app(args);
        app.start();
        const QString settings = kelm::flashlso::settingsSolPath();
        QVERIFY(!QFile::exists(settings));
        // Polled, because the file is written after start returns.
        QTRY_VERIFY(QFile::exists(settings));
        QVERIFY(kelm::flashlso::loadSettings(settings, QString()).verified);
        // Reset so later tests use the real folder again.
        qunsetenv("APPDATA");
    }

    void cloneWindowClosedBeforeResultGives7()
    {
        // A saved login, so the worker runs and waits for the game.
        kelm::AccountStore accounts;
        kelm::AccountRecord saved;
        saved.username = "bob";
        saved.cookies = QStringList{"a=1", "b=2", "c=3"};
        QVERIFY(accounts.setCookies(saved));
        kelmtest::MessageCapture cap;
        // The user " Bob " shows up as "bob" in the window title, matching the saved account.
        const auto args = kelm::parseCloneArgs(
            {"--clone-worker", "--clone-user= Bob ", "--clone-svid=9", "--clone-pos=30,40"});
        kelm::Application app(args);
        app.start();
        QVERIFY(app.cloneWorker() && app.cloneWorker()->isRunning());
        QVERIFY(!app.autoClone());
        // The movie's methods reach the worker.
        QCOMPARE(app.gameChannel()->router()->dispatchSync("clone.mode", {}).value("result"),
                 QJsonValue(QJsonObject{{"value", true}}));
        QVERIFY(app.mainWindow()->isVisible());
        QCOMPARE(app.mainWindow()->windowTitle(), QStringLiteral("KelmTool — bob"));
        QVERIFY(app.mainWindow()->testAttribute(Qt::WA_ShowWithoutActivating));
        // Closing on the first event-loop turn ends exec with 0 before any result exists.
        QTimer::singleShot(0, app.mainWindow(), &QWidget::close);
        const int loop = QApplication::exec();
        QCOMPARE(loop, 0);
        // A zero loop code with no result maps to 7.
        QCOMPARE(kelm::startup::cloneWorkerExitCode(loop, app.cloneWorkerHasResult()), 7);
        QCOMPARE(cap.count(QStringLiteral("[clone] cua so bi dong truoc khi co ket qua -> ExitClosedByUser")),
                 1);
        // A result or another code passes through unchanged.
        QCOMPARE(kelm::startup::cloneWorkerExitCode(0, true), 0);
        QCOMPARE(kelm::startup::cloneWorkerExitCode(3, false), 3);
    }

    void storedLanguageAppliesAtStart_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QString>("lang");
        // Only an exact "en" applies; "EN" is refused and the language stays vi.
        QTest::newRow("en") << QJsonValue("en") << "en";
        QTest::newRow("invalid") << QJsonValue("EN") << "vi";
    }
    void storedLanguageAppliesAtStart()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(QString, lang);
        {
            kelm::KeyValueStore store;
            store.load();
            QVERIFY(store.setValue("ui", "lang", stored));
        }
        // Set to vi before start, so the invalid row shows the stored value leaving it unchanged.
        kelm::i18n::setLanguage("vi");
        kelmtest::MessageCapture cap;
        kelm::Application app(kelm::CloneLaunchArgs{});
        app.start();
        QCOMPARE(kelm::i18n::currentLanguage(), lang);
        QCOMPARE(cap.count("[lang] ngon ngu giao dien khi khoi dong: " + lang), 1);
        // Restores vi and deletes the store so later tests start without a stored language.
        kelm::i18n::setLanguage("vi");
        QFile::remove(kelm::KeyValueStore::filePath());
    }

    void memoryWatchdogOnlyWhenAskedInTheMainInstance_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("watching");
        // Only the exact lowercase flag in the main instance enables the watchdog.
        QTest::newRow("main with --mem-watch") << QStringList{"--mem-watch"} << true;
        QTest::newRow("main without") << QStringList{} << false;
        QTest::newRow("other case") << QStringList{"--MEM-WATCH"} << false;
        QTest::newRow("clone with --mem-watch")
            << QStringList{"--clone-worker", "--clone-user=a", "--clone-svid=1", "--mem-watch"} << false;
    }
    void memoryWatchdogOnlyWhenAskedInTheMainInstance()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, watching);
        auto env = QProcessEnvironment::systemEnvironment();
        // The child is this executable; main sees KELM_TEST_CHILD=app and prints "watchdog" or
        // "none".
        env.insert(QStringLiteral("KELM_TEST_CHILD"), QStringLiteral("app"));
        const auto r = kelmtest::runProcess(QCoreApplication::applicationFilePath(), args, 30000, env);
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 0);
        // A clone worker's result line comes first.
        QCOMPARE(QString::fromUtf8(r.out).trimmed().split('\n').last(),
                 watching ? QStringLiteral("watchdog") : QStringLiteral("none"));
        const QString err = QString::fromLocal8Bit(r.err);
        QCOMPARE(err.contains(QStringLiteral("[mem] --mem-watch: bat canh bo nho (mac dinh tat)")), watching);
        QCOMPARE(err.contains(QStringLiteral("[mem] bat dau canh - private ")), watching);
        // With the watchdog off there is no [mem] output at all.
        QCOMPARE(err.contains(QStringLiteral("[mem]")), watching);
    }

    void uploaderAndResourcesAtTheirPlace_data()
    {
        QTest::addColumn<bool>("clone");
        QTest::newRow("main") << false;
        QTest::newRow("clone") << true;
    }
    void uploaderAndResourcesAtTheirPlace()
    {
        QFETCH(bool, clone);
        QTemporaryDir served;
        const QByteArray data("proxy loader");
        QFile f(served.path() + "/p.bin");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(data);
        f.close();
        // The hash is the MD5 of the served bytes, so the downloaded proxyv3.bin matches its
        // entry.
        const QJsonObject entry{
            {"name", "proxyv3.bin"},
            {"url", QUrl::fromLocalFile(f.fileName()).toString()},
            {"hash", QString(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex())}};
        // The resource list goes out once the first web-UI page shows.
        QVERIFY(QDir().mkpath(served.path() + "/clientui/kt"));
        QFile home(served.path() + "/clientui/kt/home.html");
        QVERIFY(home.open(QIODevice::WriteOnly));
        home.write("<html><body>home</body></html>");
        home.close();
        kelm::setDeployment(kelm::DeploymentSettings(
            QJsonObject{{"resourceList", QJsonArray{entry}},
                        {"webUiOrigin", QUrl::fromLocalFile(served.path()).toString()}}));
        // Removed first, so its presence afterwards comes from this run's download.
        QFile::remove(kelm::ResourceManager::resourcePath("proxyv3.bin"));
        kelm::CloneLaunchArgs args;
        if (clone)
            args = kelm::parseCloneArgs({"--clone-worker", "--clone-user=A", "--clone-svid=1"});
        {
            kelm::Application app(args);
            app.start();
            QVERIFY(app.logUploader());
            QCOMPARE(app.logUploader()->context.role, clone ? QString("clone") : QString("app"));
            QCOMPARE(app.logUploader()->context.deviceId, app.deviceInfo()->machineId);
            QVERIFY(app.resourceDownloader());
            QVERIFY(app.updateCoordinator());
            QVERIFY(app.gameHost() && app.startupCoordinator());
            QCOMPARE(app.mainWindow()->pages()->count(), 2);
            // Start-up services and the resource download run only in the main instance.
            if (!clone)
                QTRY_VERIFY(app.startupCoordinator()->servicesStarted());
            else
                QVERIFY(!app.startupCoordinator()->servicesStarted());
            if (!clone)
                QTRY_VERIFY(!kelm::ResourceManager::existingResourcePath("proxyv3.bin").isEmpty());
            else
                QVERIFY(kelm::ResourceManager::existingResourcePath("proxyv3.bin").isEmpty());
            // Starts true, so its being cleared by runUpdaterOnExit is visible.
            bool proactive = true;
            QVERIFY(!app.runUpdaterOnExit(&proactive));
            QVERIFY(!proactive);
        }
        // Resets deployment so later tests see the defaults.
        kelm::setDeployment(kelm::DeploymentSettings());
    }

    void updaterLogFailureReportsU1004Once_data()
    {
        QTest::addColumn<bool>("clone");
        QTest::addColumn<QByteArray>("log"); // empty: no updater log
        QTest::addColumn<int>("reports");
        // A failed run reports once; a clean log, no log at all or a clone worker report nothing.
        QTest::newRow("failed run") << false << QByteArray("a\n[E] [apply] ROLLBACK x\nCUU duoc file thieu\n")
                                    << 1;
        QTest::newRow("clean run") << false << QByteArray("[I] [apply] xong\n") << 0;
        QTest::newRow("no log") << false << QByteArray() << 0;
        QTest::newRow("clone worker relays nothing") << true << QByteArray("ROLLBACK\n") << 0;
    }
    void updaterLogFailureReportsU1004Once()
    {
        QFETCH(bool, clone);
        QFETCH(QByteArray, log);
        QFETCH(int, reports);
        kelmtest::ProgramFolder folder;
        if (!log.isEmpty())
            QVERIFY(folder.write("updater.log", log));
        kelm::CloneLaunchArgs args;
        if (clone)
            args = kelm::parseCloneArgs({"--clone-worker", "--clone-user=A", "--clone-svid=1"});
        kelmtest::MessageCapture cap;
        {
            kelm::Application app(args);
            app.start();
        }
        QCOMPARE(cap.count("[#U1004] luot updater truoc that bai - xem cac dong [updater] o tren"), reports);
        // The main instance removes updater.log at start, while a clone worker leaves it where it
        // is.
        QCOMPARE(QFile::exists(folder.file("updater.log")), clone && !log.isEmpty());
    }
};

// A second process that builds the application from its own command line.
static int runApplicationChild()
{
    // Parses this process's own command line, so the flags passed by runProcess reach the
    // application.
    kelm::Application app(kelm::parseCloneArgs(QCoreApplication::arguments()));
    app.start();
    std::printf("%s\n", app.memoryWatchdog() ? "watchdog" : "none");
    return 0;
}

int main(int argc, char** argv)
{
    kelm::SafeApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KelmVollo"));
    // Checked after SafeApplication exists; the child branch skips the test runner entirely.
    if (qgetenv("KELM_TEST_CHILD") == "app")
        return runApplicationChild();
    TestApplication t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_application.moc"
