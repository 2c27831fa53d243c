// The application's wiring on the real services: the window, the menus, the
// performance mode and the mouse fix follow the screen and game mode, and a
// game entered in the web view talks to the movie through the menus.
#include "../support/flashpluginstandin.h"
#include "../support/localbackend.h"
#include "../support/moviestandin.h"
#include "app/application.h"
#include "bridge/gamechannel.h"
#include "core/deployment.h"
#include "core/kxnative.h"
#include "core/nativeloader.h"
#include "core/safeapplication.h"
#include "features/menucontroller.h"
#include "game/gamehost.h"
#include "game/guardedwebview.h"
#include "game/mainwindow.h"
#include "game/splashscreen.h"
#include "game/startupcoordinator.h"
#include "net/platformnetworkmanager.h"
#include "platform/win32/win32_testing.h"

#include <QJsonDocument>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>

using kelm::Application;
using Nav = kelm::NavigationController;

namespace {

kelm::CloneLaunchArgs cloneArgs(bool clone)
{
    return clone ? kelm::parseCloneArgs({"--clone-worker", "--clone-user=a", "--clone-svid=1"})
                 : kelm::CloneLaunchArgs();
}

QByteArray readProcFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The ids of this process's threads named as the calling one: a thread it
// starts with std::thread keeps its name.
QSet<QString> threadsNamedLikeThisOne()
{
    const QByteArray name = readProcFile(QStringLiteral("/proc/thread-self/comm"));
    QSet<QString> ids;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& id : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (readProcFile(tasks.filePath(id + QStringLiteral("/comm"))) == name)
            ids.insert(id);
    }
    return ids;
}

} // namespace

class TestWiring : public QObject
{
    Q_OBJECT

    kelmtest::LocalBackend m_backend;

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        m_backend.trustCa();
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", m_backend.baseUrl()}}));
        QVERIFY(m_backend.page("/clientui/kt/home.html", "<html><body>home</body></html>"));
        QVERIFY(m_backend.page("/play", "<html><body><embed src='/game/Loading.swf' "
                                        "type='application/x-shockwave-flash'></body></html>"));
        // The performance mode and the mouse fix come from the native library.
        QVERIFY(kelm::ensureNativeLoaded());
    }

    void gameStateDrivesTheWindow_data()
    {
        QTest::addColumn<bool>("clone");
        QTest::addColumn<int>("screen");
        QTest::addColumn<bool>("gameMode");
        for (bool clone : {false, true}) {
            const char* who = clone ? "clone, " : "main, ";
            QTest::addRow("%sgame mode on the home page", who) << clone << int(Nav::Home) << true;
            QTest::addRow("%sgame screen", who) << clone << int(Nav::Game) << false;
            QTest::addRow("%sActiveX screen", who) << clone << int(Nav::GameAx) << false;
            QTest::addRow("%sserver list", who) << clone << int(Nav::ServerList) << false;
            QTest::addRow("%sActiveX screen, game mode", who) << clone << int(Nav::GameAx) << true;
        }
    }
    void gameStateDrivesTheWindow()
    {
        QFETCH(bool, clone);
        QFETCH(int, screen);
        QFETCH(bool, gameMode);
        Application app(cloneArgs(clone));
        app.start();
        Nav* nav = app.navigation();
        kelm::MainWindow* window = app.mainWindow();
        nav->setScreen(Nav::Screen(screen));
        nav->setGameMode(gameMode);

        const bool inGame = gameMode || screen == Nav::Game || screen == Nav::GameAx;
        QCOMPARE(app.menuController()->currentScreen(), gameMode ? int(Nav::Game) : screen);
        // No exit question in a clone worker.
        QCOMPARE(window->exitConfirmation(), inGame && !clone);
        QCOMPARE(window->gameFocusActive(), inGame);
        QCOMPARE(kelm::flashfix::isActive(), inGame);
        // The performance mode is the main instance's, and ActiveX alone does not ask for it.
        QCOMPARE(app.performanceMode() != nullptr, !clone);
        if (!clone)
            QCOMPARE(app.performanceMode()->isActive(), gameMode || screen == Nav::Game);

        // Leaving the game turns everything off again.
        nav->setGameMode(false);
        nav->setScreen(Nav::ServerList);
        QCOMPARE(app.menuController()->currentScreen(), int(Nav::ServerList));
        QVERIFY(!window->exitConfirmation());
        QVERIFY(!window->gameFocusActive());
        QVERIFY(!kelm::flashfix::isActive());
        if (!clone)
            QVERIFY(!app.performanceMode()->isActive());
    }

    // The first web-UI page shows the web view; the splash's retry starts the flow again.
    void startUpFollowsTheGameView()
    {
        m_backend.clearLog();
        Application app{kelm::CloneLaunchArgs()};
        app.start();
        kelm::MainWindow* window = app.mainWindow();
        QVERIFY(window->pages()->currentWidget() != app.gameHost()->view());
        QTRY_COMPARE(window->pages()->currentWidget(), app.gameHost()->view());
        QVERIFY(app.startupCoordinator()->servicesStarted());
        QCOMPARE(m_backend.httpRequests("/clientui/kt/home.html").size(), 1);

        window->splash()->retryButton()->click();
        QTRY_COMPARE(m_backend.httpRequests("/clientui/kt/home.html").size(), 2);
    }

    void menuEventsReachTheMovie()
    {
        Application app{kelm::CloneLaunchArgs()};
        app.start();
        QPointer<kelmtest::MovieStandIn> movie;
        QWebPage* page = app.gameHost()->view()->page();
        auto* plugin = new kelmtest::FlashPluginStandIn(app.gameHost()->networkManager(), page);
        plugin->setMovieMaker([&movie] {
            movie = new kelmtest::MovieStandIn;
            return movie.data();
        });
        page->setPluginFactory(plugin);

        // The web view road of a game entry.
        app.navigation()->showScreen(m_backend.baseUrl() + "/play", Nav::Game);
        app.navigation()->setGameMode(true);
        QTRY_VERIFY(app.gameChannel()->isBound());
        QVERIFY(movie);
        QCOMPARE(app.menuController()->currentScreen(), int(Nav::Game));
        QVERIFY(app.mainWindow()->exitConfirmation());

        app.menuController()->trigger("openMagicBag");
        QTRY_COMPARE(movie->events.size(), 1);
        const QJsonObject packet = QJsonDocument::fromJson(movie->events.first().toUtf8()).object();
        QCOMPARE(packet.value("event").toString(), QStringLiteral("openMagicBag"));
    }

    // The crash reporter's reserve is made resident off the GUI thread once
    // the first page has shown, and not before, nor after a load that failed.
    // Last: the reporter stays installed in this process.
    void crashReserveIsMadeResidentAfterTheFirstPage()
    {
        kelm::win32test::PrefetchHold hold;
        QVERIFY(kelm::crashreport::install(kelm::crashreport::Role::App));
        Application app{kelm::CloneLaunchArgs()};
        app.start();
        QCOMPARE(kelm::win32test::heldPrefetchCalls(), 0);
        const QSet<QString> before = threadsNamedLikeThisOne();
        emit app.gameHost()->gameLoaded(false);
        const QStringList started = (threadsNamedLikeThisOne() - before).values();
        QVERIFY2(started.isEmpty(), qPrintable("threads started by a failed load: " + started.join(' ')));
        QTRY_COMPARE(app.mainWindow()->pages()->currentWidget(), app.gameHost()->view());
        QTRY_COMPARE(kelm::win32test::heldPrefetchCalls(), 1);
    }
};

int main(int argc, char** argv)
{
    kelm::SafeApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KelmVollo"));
    TestWiring t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_wiring.moc"
