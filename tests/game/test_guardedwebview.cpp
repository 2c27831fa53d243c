/*
 * Tests that GuardedWebView keeps the player on the loaded page. The view must drop browser
 * navigation keys and the side mouse buttons. It must refuse history moves made by a script, while
 * still letting a script set its own location. It must have no context menu and accept no drops,
 * and it must stay silent while being destroyed during a load. Most tests load a small recorder
 * page whose script counts keydown and mousedown events, then read those counts back with
 * evaluateJavaScript to tell whether an event reached the page.
 */
#include "../support/testutil.h"
#include "game/guardedwebview.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebFrame>
#include <QWebHistory>
#include <QtTest>

using kelm::GuardedWebView;

class TestGuardedWebView : public QObject
{
    Q_OBJECT

    // The page records the keys and mouse buttons that reach it.
    static QString recorderPage(const QString& title)
    {
        // The script stores key codes and button numbers in window.keys and window.buttons. A
        // length of 0 therefore means the event never reached the document. The body is sized to
        // match the 400x300 view so that a click at (50,50) lands inside it.
        return QStringLiteral("<html><head><title>%1</title></head><body style='width:400px;height:300px'>"
                              "<script>window.keys=[];window.buttons=[];"
                              "document.addEventListener('keydown',function(e){keys.push(e.keyCode);});"
                              "document.addEventListener('mousedown',function(e){buttons.push(e.button);});"
                              "</script></body></html>")
            .arg(title);
    }

    static void setPage(GuardedWebView& view, const QString& title)
    {
        // The spy is created before setHtml so the loadFinished signal cannot be missed. Events
        // must not be sent until the load finishes, or the listeners may not exist yet and a zero
        // count would prove nothing.
        QSignalSpy loaded(&view, &QWebView::loadFinished);
        // Each title gets its own base URL under the http test origin.
        view.setHtml(recorderPage(title), QUrl(QStringLiteral("http://ui.kelm.test/") + title));
        QTRY_VERIFY(!loaded.isEmpty());
    }

private slots:
    void navigationKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("mods");
        QTest::addColumn<bool>("swallowed");
        // Modifiers are kept as plain ints so they fit a data column and can be combined with |;
        // the test turns them back into Qt::KeyboardModifiers.
        const int none = Qt::NoModifier, ctrl = Qt::ControlModifier, alt = Qt::AltModifier,
                  shift = Qt::ShiftModifier;
        // Rows up to Alt+Home must be swallowed: the reload, history and home keys and shortcuts.
        // Ctrl+R is swallowed with or without Shift or Alt, while R, Shift+R and Alt+R are not.
        QTest::newRow("F5") << int(Qt::Key_F5) << none << true;
        QTest::newRow("Shift+F5") << int(Qt::Key_F5) << shift << true;
        QTest::newRow("Back key") << int(Qt::Key_Back) << none << true;
        QTest::newRow("Forward key") << int(Qt::Key_Forward) << none << true;
        QTest::newRow("Stop") << int(Qt::Key_Stop) << none << true;
        QTest::newRow("Refresh") << int(Qt::Key_Refresh) << none << true;
        QTest::newRow("HomePage") << int(Qt::Key_HomePage) << none << true;
        QTest::newRow("Reload") << int(Qt::Key_Reload) << none << true;
        QTest::newRow("Ctrl+R") << int(Qt::Key_R) << ctrl << true;
        QTest::newRow("Ctrl+Shift+R") << int(Qt::Key_R) << (ctrl | shift) << true;
        QTest::newRow("Ctrl+Alt+R") << int(Qt::Key_R) << (ctrl | alt) << true;
        QTest::newRow("Alt+Left") << int(Qt::Key_Left) << alt << true;
        QTest::newRow("Alt+Right") << int(Qt::Key_Right) << alt << true;
        QTest::newRow("Alt+Home") << int(Qt::Key_Home) << alt << true;
        // The negative rows use the same base keys with other modifiers, or Alt with other arrows,
        // to check that game input is not caught by the filter.
        QTest::newRow("R") << int(Qt::Key_R) << none << false;
        QTest::newRow("Shift+R") << int(Qt::Key_R) << shift << false;
        QTest::newRow("Alt+R") << int(Qt::Key_R) << alt << false;
        QTest::newRow("Home") << int(Qt::Key_Home) << none << false;
        QTest::newRow("Left") << int(Qt::Key_Left) << none << false;
        QTest::newRow("Right") << int(Qt::Key_Right) << none << false;
        QTest::newRow("Ctrl+Left") << int(Qt::Key_Left) << ctrl << false;
        QTest::newRow("Alt+Up") << int(Qt::Key_Up) << alt << false;
        QTest::newRow("Alt+Down") << int(Qt::Key_Down) << alt << false;
        QTest::newRow("Alt+PageUp") << int(Qt::Key_PageUp) << alt << false;
        QTest::newRow("F4") << int(Qt::Key_F4) << none << false;
    }
    void navigationKeys()
    {
        QFETCH(int, key);
        QFETCH(int, mods);
        QFETCH(bool, swallowed);
        QKeyEvent ev(QEvent::KeyPress, key, Qt::KeyboardModifiers(mods));
        // The static check covers the classification; the live view below checks that the view
        // acts on it the same way.
        QCOMPARE(GuardedWebView::isNavigationKey(&ev), swallowed);

        // The same key sent to a real view reaches the page only when not swallowed.
        GuardedWebView view;
        view.resize(400, 300);
        view.show();
        setPage(view, QStringLiteral("keys"));
        QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(mods));
        QApplication::sendEvent(&view, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::KeyboardModifiers(mods));
        QApplication::sendEvent(&view, &release);
        // Acceptance is checked only for swallowed keys, because a key passed on to WebKit may or
        // may not be accepted there.
        if (swallowed)
            QVERIFY(press.isAccepted() && release.isAccepted());
        const int seen = view.page()->mainFrame()->evaluateJavaScript(QStringLiteral("keys.length")).toInt();
        // For F4, for example, keys.length is 1, so seen is true and must equal !swallowed.
        QCOMPARE(seen > 0, !swallowed);
    }

    void sideMouseButtonsDoNothing_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("reachesPage");
        QTest::newRow("back") << int(Qt::BackButton) << false;
        QTest::newRow("forward") << int(Qt::ForwardButton) << false;
        QTest::newRow("left") << int(Qt::LeftButton) << true;
    }
    void sideMouseButtonsDoNothing()
    {
        QFETCH(int, button);
        QFETCH(bool, reachesPage);
        GuardedWebView view;
        view.resize(400, 300);
        view.show();
        setPage(view, QStringLiteral("mouse"));
        const QPoint at(50, 50);
        // The global position comes from mapToGlobal so the event matches a real click at (50,50).
        QMouseEvent press(QEvent::MouseButtonPress, at, view.mapToGlobal(at), Qt::MouseButton(button),
                          Qt::MouseButton(button), Qt::NoModifier);
        QApplication::sendEvent(&view, &press);
        // Even the side buttons must come back accepted, so the press does not travel on to a
        // parent widget.
        QVERIFY(press.isAccepted());
        QMouseEvent release(QEvent::MouseButtonRelease, at, view.mapToGlobal(at), Qt::MouseButton(button),
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &release);
        QVERIFY(release.isAccepted());
        const int seen =
            view.page()->mainFrame()->evaluateJavaScript(QStringLiteral("buttons.length")).toInt();
        // The left-button row proves the recorder works, so a zero count for back or forward means
        // the press was dropped and not that the page was broken.
        QCOMPARE(seen > 0, reachesPage);
    }

    void scriptHistoryBackIsRefused()
    {
        // Real files are used so each load adds a history entry with a file URL that the log line
        // can name.
        QTemporaryDir dir;
        for (const QString& name : {QStringLiteral("first"), QStringLiteral("second")}) {
            QFile f(dir.filePath(name + ".html"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(recorderPage(name).toUtf8());
        }
        // The capture starts before the view exists so it records the log line written when the
        // history move is refused.
        kelmtest::MessageCapture log;
        GuardedWebView view;
        for (const QString& name : {QStringLiteral("first"), QStringLiteral("second")}) {
            QSignalSpy loaded(&view, &QWebView::loadFinished);
            view.load(QUrl::fromLocalFile(dir.filePath(name + ".html")));
            QVERIFY(loaded.wait(5000));
        }
        // There must be an entry to go back to; otherwise a refused back would pass trivially.
        QVERIFY(view.history()->canGoBack());
        view.page()->mainFrame()->evaluateJavaScript(QStringLiteral("history.back()"));
        const QString first = QUrl::fromLocalFile(dir.filePath("first.html")).toString();
        // The log must name the URL the back move would have opened, exactly once. QTRY_COMPARE
        // polls because the refusal may come after evaluateJavaScript returns.
        QTRY_COMPARE(log.count("[webguard] chan dieu huong lich su -> \"" + first + "\""), 1);
        QCOMPARE(view.title(), QStringLiteral("second"));

        // A script's own navigation still goes through.
        QSignalSpy loaded(&view, &QWebView::loadFinished);
        // Assigning location directly is not a history move, so it must load.
        view.page()->mainFrame()->evaluateJavaScript(QStringLiteral("location.href='about:blank'"));
        QVERIFY(loaded.wait(5000));
        QCOMPARE(view.url(), QUrl(QStringLiteral("about:blank")));
    }

    void noContextMenuNoDrops()
    {
        GuardedWebView view;
        QCOMPARE(view.contextMenuPolicy(), Qt::NoContextMenu);
        QVERIFY(!view.acceptDrops());
        // The page must be the guarded subclass and be owned by the view, so it is destroyed with
        // it.
        QVERIFY(qobject_cast<kelm::GuardedWebPage*>(view.page()));
        QCOMPARE(view.page()->parent(), &view);
    }

    // The page of a view that dies during a load stops the load as it goes;
    // the view must not pass that on to receivers, which would reach a
    // half-destroyed view through it.
    void dyingViewEmitsNothing()
    {
        // nextPendingConnection is never called, so the load stays pending.
        QTcpServer silent; // takes the request and never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        auto* owner = new QWidget;
        auto* view = new GuardedWebView(owner);
        QSignalSpy started(view, &QWebView::loadStarted);
        view->load(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort())));
        // The test waits until the view started loading and the server holds the connection, so a
        // load is truly in flight when the owner is deleted.
        QTRY_VERIFY(!started.isEmpty() && silent.hasPendingConnections());

        bool dying = false;
        int emittedWhileDying = 0;
        // The receiver is the test object, so these connections outlive the view. Each lambda
        // counts only emissions that come after dying is set.
        connect(view, &QWebView::loadFinished, this, [&] { emittedWhileDying += dying; });
        connect(view, &QWebView::loadProgress, this, [&] { emittedWhileDying += dying; });
        connect(view, &QWebView::urlChanged, this, [&] { emittedWhileDying += dying; });
        QSignalSpy destroyed(view, &QObject::destroyed);
        dying = true;
        // Deleting the parent destroys the view as a child, and the page stops its load during
        // that destruction.
        delete owner;
        QCOMPARE(emittedWhileDying, 0);
        QCOMPARE(destroyed.count(), 1);
    }
};

QTEST_MAIN(TestGuardedWebView)
#include "test_guardedwebview.moc"
