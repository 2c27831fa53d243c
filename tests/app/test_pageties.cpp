// A page ties its own functions to the inherited signals of the objects
// published to it (`zvNative`, `gameApp`, a web window's `zvNative`), and may
// emit those signals itself, then the program goes on as a user's would: the
// page stays, is left for another page (which may emit them too, running the
// functions of the page that is gone), its frame is removed or its window
// closes, and the program ends as main() ends it. Each run is a second
// process that must end with status 0 and without a sanitizer report.
#include "../support/localbackend.h"
#include "../support/testutil.h"
#include "app/application.h"
#include "core/deployment.h"
#include "core/safeapplication.h"
#include "features/navigationcontroller.h"
#include "features/webwindowmanager.h"
#include "game/gamehost.h"
#include "game/guardedwebview.h"
#include "game/startupcoordinator.h"

#include <QWebFrame>
#include <QtTest>

#include <cstdio>
#include <memory>

namespace {

// Ties a function to both inherited signals of the object the hash names,
// once the object is there (the game frame gets `gameApp` after its load),
// and renames the object as script may try to. With "emit" the page then
// emits both signals itself, and is "tied" only once its function ran for
// each. The hash: object,quiet|throw[,emit].
const QByteArray kTiesScript = R"JS(<script>
(function () {
  var args = location.hash.slice(1).split(',');
  window.calls = 0;
  var f = args[1] === 'throw' ? function () { window.calls++; throw new Error('thrown by the page'); }
                              : function () { window.calls++; };
  (function tie() {
    var o = window[args[0]];
    if (!o) return setTimeout(tie, 20);
    o.destroyed.connect(f);
    o.objectNameChanged.connect(f);
    try { o.objectName = 'named by the page'; } catch (e) {}
    if (args[2] === 'emit') {
      try { o.destroyed(); } catch (e) {}
      try { o.objectNameChanged('emitted by the page'); } catch (e) {}
      if (window.calls !== 2) return void (document.title = 'emitted, calls: ' + window.calls);
    }
    document.title = 'tied';
  })();
})();
</script>)JS";

// The next page: it renames the object, which would call the last page's
// functions; with "emit" it emits both signals, which does.
const QByteArray kRenameScript = R"JS(<script>
(function rename() {
  var args = location.hash.slice(1).split(',');
  var o = window[args[0]];
  if (!o) return setTimeout(rename, 20);
  try { o.objectName = 'named by the next page'; } catch (e) {}
  if (args[2] === 'emit') {
    try { o.destroyed(); } catch (e) {}
    try { o.objectNameChanged('emitted by the next page'); } catch (e) {}
  }
  document.title = 'renamed';
})();
</script>)JS";

// A game page whose movie is in a frame of its own: once the frame's page
// has made its ties, the page removes that frame.
const QByteArray kFrameScript = R"JS(<script>
(function () {
  var frame = document.createElement('iframe');
  frame.src = '/play-ties' + location.hash;
  document.body.appendChild(frame);
  (function remove() {
    var d = frame.contentDocument;
    if (!d || d.title !== 'tied') return setTimeout(remove, 20);
    frame.parentNode.removeChild(frame);
    document.title = 'tied';
  })();
})();
</script>)JS";

const QByteArray kMovie = "<embed src='/game/Loading.swf' type='application/x-shockwave-flash'>";

QByteArray page(const QByteArray& body)
{
    return "<!DOCTYPE html><html><head><title>loading</title></head><body>" + body + "</body></html>";
}

bool waitForTitle(QWebFrame* frame, const QString& title)
{
    return QTest::qWaitFor([&] { return frame->title() == title; }, 120000);
}

int fail(const char* step)
{
    std::fprintf(stderr, "page ties child: %s\n", step);
    return 3;
}

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// The child: the application as main() builds it, the page, and main()'s teardown.
int runChild(int argc, char** argv)
{
    auto qapp = std::make_unique<kelm::SafeApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KelmVollo"));
    const QString where = qEnvironmentVariable("KELM_TIES_WHERE");
    const QString pages = qEnvironmentVariable("KELM_TIES_PAGES");
    const QString hash = qEnvironmentVariable("KELM_TIES_HASH");
    kelm::setDeployment(
        kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", qEnvironmentVariable("KELM_TIES_ORIGIN")}}));
    auto app = std::make_unique<kelm::Application>(kelm::CloneLaunchArgs());
    app->start();
    if (!QTest::qWaitFor([&] { return app->startupCoordinator()->revealed(); }, 120000))
        return fail("the first page did not show");

    QWebFrame* frame = app->gameHost()->mainFrame();
    if (where == QLatin1String("window")) {
        app->webWindows()->open(QStringLiteral("ties"), QStringLiteral("ties"), pages + "/ties#" + hash,
                                QSize(320, 240));
        QPointer<kelm::WebWindow> window = app->webWindows()->entry(QStringLiteral("ties")).window;
        if (!window || !waitForTitle(window->view()->page()->mainFrame(), QStringLiteral("tied")))
            return fail("the window's page made no ties");
        say("ties made");
        window->close();
        if (!QTest::qWaitFor([&] { return window.isNull(); }, 120000))
            return fail("the window stayed");
        say("window gone");
    } else if (where.startsWith(QLatin1String("game"))) {
        app->navigation()->showScreen(pages + "/play-ties#" + hash, kelm::NavigationController::Game);
        if (!waitForTitle(frame, QStringLiteral("tied")))
            return fail("the game page made no ties");
        say("ties made");
    } else if (where.startsWith(QLatin1String("frame"))) {
        app->navigation()->showScreen(pages + "/play-frame#" + hash, kelm::NavigationController::Game);
        if (!waitForTitle(frame, QStringLiteral("tied")))
            return fail("the game frame made no ties or stayed");
        say("ties made");
    } else {
        app->gameHost()->navigate(pages + "/ties#" + hash);
        if (!waitForTitle(frame, QStringLiteral("tied")))
            return fail("the page made no ties");
        say("ties made");
    }
    if (where.endsWith(QLatin1String("navigated"))) {
        app->gameHost()->navigate(pages + "/rename#" + hash);
        if (!waitForTitle(frame, QStringLiteral("renamed")))
            return fail("the next page did not show");
        say("navigated");
    }

    QTimer::singleShot(0, qapp.get(), [] { QCoreApplication::exit(0); });
    const int code = QApplication::exec();
    app.reset();
    qapp.reset();
    say("torn down");
    return code;
}

} // namespace

class TestPageTies : public QObject
{
    Q_OBJECT

    kelmtest::LocalBackend m_backend;

private slots:
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        // The pages come from the same server by another host name.
        QVERIFY(m_backend.host() != QLatin1String("127.0.0.1"));
        QVERIFY(m_backend.page("/ties", page(kTiesScript)));
        QVERIFY(m_backend.page("/play-ties", page(kMovie + kTiesScript)));
        QVERIFY(m_backend.page("/rename", page(kMovie + kRenameScript)));
        QVERIFY(m_backend.page("/play-frame", page(kFrameScript)));
    }

    void programOutlivesThePageTies_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<QString>("object");
        for (const char* function : {"quiet", "throw"}) {
            // A foreign page in the main frame, as the portal's login page is.
            QTest::addRow("main frame, %s", function) << "main" << QString("zvNative,") + function;
            QTest::addRow("main frame, navigated, %s", function)
                << "main navigated" << QString("zvNative,") + function;
            QTest::addRow("game page, %s", function) << "game" << QString("gameApp,") + function;
            QTest::addRow("game page, navigated, %s", function)
                << "game navigated" << QString("gameApp,") + function;
            QTest::addRow("web window closed, %s", function) << "window" << QString("zvNative,") + function;
            // The pages emit the signals themselves; a later page's emitting
            // runs the functions of one that is gone.
            const QString emitting = QString(",") + function + ",emit";
            QTest::addRow("main frame, emitted, navigated, %s", function) << "main navigated"
                                                                          << "zvNative" + emitting;
            QTest::addRow("game page, emitted, navigated, %s", function) << "game navigated"
                                                                         << "gameApp" + emitting;
            QTest::addRow("game frame removed, emitted, %s", function) << "frame"
                                                                       << "gameApp" + emitting;
            QTest::addRow("game frame removed, emitted, navigated, %s", function) << "frame navigated"
                                                                                  << "gameApp" + emitting;
            QTest::addRow("web window closed, emitted, %s", function) << "window"
                                                                      << "zvNative" + emitting;
        }
    }
    void programOutlivesThePageTies()
    {
        QFETCH(QString, where);
        QFETCH(QString, object);
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("KELM_TEST_CHILD", "ties");
        env.insert("KELM_TIES_WHERE", where);
        env.insert("KELM_TIES_HASH", object);
        // The pages' host is not the web-UI origin's.
        env.insert("KELM_TIES_ORIGIN", m_backend.httpBaseUrl());
        env.insert("KELM_TIES_PAGES", QStringLiteral("http://127.0.0.1:%1").arg(m_backend.port()));
        const auto r = kelmtest::runProcess(QCoreApplication::applicationFilePath(), {}, 600000, env);
        // The end of what the child wrote, as the message of a failure.
        const QString err = QString::fromLocal8Bit(r.out + r.err.right(800));
        QVERIFY2(r.finished, qPrintable(err));
        QVERIFY2(r.out.contains("ties made\n"), qPrintable(err));
        QVERIFY2(r.exitCode == 0, qPrintable(QStringLiteral("exit %1\n").arg(r.exitCode) + err));
        QVERIFY2(r.out.endsWith("torn down\n"), qPrintable(err));
        QVERIFY2(!r.err.contains("AddressSanitizer") && !r.err.contains("runtime error:"), qPrintable(err));
    }
};

int main(int argc, char** argv)
{
    if (qgetenv("KELM_TEST_CHILD") == "ties")
        return runChild(argc, argv);
    kelm::SafeApplication app(argc, argv);
    TestPageTies t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_pageties.moc"
