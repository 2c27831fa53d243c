/*
 * Tests MainWindow. It checks the masked account title and the trimmed server label, and how the
 * splash, web view and ActiveX pages in the stack are shown. It also covers the fixed game size
 * derived from a percent, exit confirmation with a close hook, and focus retry runs. Dialogs are
 * answered through answerNextBox, which queues its answer before the blocking call. Text
 * expectations come from i18n keys resolved in the language fixed in initTestCase.
 */
#include "../support/testutil.h"
#include "core/deployment.h"
#include "core/i18n.h"
#include "game/gamehost.h"
#include "game/guardedwebview.h"
#include "game/mainwindow.h"
#include "game/splashscreen.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>

using kelm::MainWindow;

namespace {

// Answers the next modal message box with the given button.
void answerNextBox(QMessageBox::StandardButton button, QString* text = nullptr)
{
    // A zero-delay timer runs once the modal box's own event loop is turning. If no QMessageBox is
    // the active modal widget yet, the call queues itself again and keeps polling one loop turn at
    // a time.
    QTimer::singleShot(0, [button, text] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            answerNextBox(button, text);
            return;
        }
        // The text records the title, text and informative text, plus 1 when Cancel is the default
        // button.
        if (text)
            *text = box->windowTitle() + "|" + box->text() + "|" + box->informativeText() + "|" +
                    QString::number(box->defaultButton() == box->button(QMessageBox::Cancel));
        box->button(button)->click();
    });
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    // The language is set once, before any test, so tr() in the tests and in the window resolve
    // the same strings.
    void initTestCase() { kelm::i18n::setLanguage("vi"); }

    void title_data()
    {
        QTest::addColumn<QString>("account");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("title");
        // The account is trimmed before masking. Empty or blank accounts give just the app name
        // and suppress the label, so the label only shows with an account. One character is shown
        // as is. Two to five characters show the first one and a star for each of the rest: " abc
        // " becomes "a**". Six or more show the first two, three stars and the last three:
        // "abcdefgh" becomes "ab***fgh".
        QTest::newRow("blank account") << "   "
                                       << "S1"
                                       << "KelmTool";
        QTest::newRow("empty account") << ""
                                       << ""
                                       << "KelmTool";
        QTest::newRow("one char") << "a"
                                  << ""
                                  << "KelmTool :: a";
        QTest::newRow("five chars") << "abcde"
                                    << ""
                                    << "KelmTool :: a****";
        QTest::newRow("three chars") << " abc "
                                     << ""
                                     << "KelmTool :: a**";
        // Whitespace in a label collapses to single spaces, NUL characters are dropped, and a
        // label of blanks is left out.
        QTest::newRow("six chars, label") << "abcdef"
                                          << "  S1 \t Vip  "
                                          << "KelmTool :: S1 Vip :: ab***def";
        QTest::newRow("long") << "abcdefgh"
                              << "S2"
                              << "KelmTool :: S2 :: ab***fgh";
        QTest::newRow("label of blanks") << "abcdef"
                                         << "   "
                                         << "KelmTool :: ab***def";
        QTest::newRow("label with NUL") << "abcdef" << QString("S") + QChar(0) + "9"
                                        << "KelmTool :: S9 :: ab***def";
    }
    void title()
    {
        QFETCH(QString, account);
        QFETCH(QString, label);
        QFETCH(QString, title);
        MainWindow w(nullptr);
        w.setAccountLabel(account, label);
        QCOMPARE(w.windowTitle(), title);
    }

    void serverLabelLength_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("expected");
        // Labels over 64 characters become 63 characters plus U+2026, so the result is still 64
        // characters long.
        QTest::newRow("64 stays") << 64 << QString(64, 'x');
        QTest::newRow("65 is cut") << 65 << QString(63, 'x') + QChar(0x2026);
        QTest::newRow("300 is cut") << 300 << QString(63, 'x') + QChar(0x2026);
    }
    void serverLabelLength()
    {
        QFETCH(int, length);
        QFETCH(QString, expected);
        QCOMPARE(MainWindow::cleanServerLabel(QString(length, 'x')), expected);
    }

    void pagesAndSplash()
    {
        // The deployment is set with a web UI origin before the host is built. With it, the host
        // has a view, so the stack holds the splash plus the view.
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", "https://ui.kelm.test"}}));
        kelm::GameHost host(nullptr, false);
        MainWindow w(&host);
        QCOMPARE(w.windowTitle(), QStringLiteral("KelmTool"));
        QCOMPARE(w.pages()->count(), 2);
        QCOMPARE(w.pages()->currentWidget(), w.splash());
        QCOMPARE(host.view()->parentWidget(), w.pages());
        // The menu bar starts hidden.
        QVERIFY(!w.menuBar()->isVisibleTo(&w));
        QCOMPARE(w.splash()->statusLabel()->text(), kelm::i18n::tr("splash.starting"));

        w.revealWebView();
        QCOMPARE(w.pages()->currentWidget(), host.view());
        // An error returns to the splash even from the web view. It shows a red status and the
        // retry button, and hides the progress bar.
        w.showSplashError("S1003 text");
        QCOMPARE(w.pages()->currentWidget(), w.splash());
        QCOMPARE(w.splash()->statusLabel()->text(), QStringLiteral("S1003 text"));
        QCOMPARE(w.splash()->statusLabel()->styleSheet(), QStringLiteral("color:#b42318;"));
        QVERIFY(w.splash()->retryButton()->isVisibleTo(w.splash()));
        QVERIFY(!w.splash()->progressBar()->isVisibleTo(w.splash()));

        // Retry shows the busy look before the restart begins.
        QString seen;
        // The lambda samples the splash as retryRequested fires. The status is reconnecting, the
        // progress bar is visible (1) and retry is hidden (0), giving "|10".
        connect(w.splash(), &kelm::SplashScreen::retryRequested, this, [&] {
            seen = w.splash()->statusLabel()->text() + "|" +
                   QString::number(w.splash()->progressBar()->isVisibleTo(w.splash())) +
                   QString::number(w.splash()->retryButton()->isVisibleTo(w.splash()));
        });
        w.splash()->retryButton()->click();
        QCOMPARE(seen, kelm::i18n::tr("splash.reconnecting") + "|10");
        // The grey status colour replaces the error red.
        QCOMPARE(w.splash()->statusLabel()->styleSheet(), QStringLiteral("color:#6e7781;"));

        w.showSplashStatus("loading");
        QCOMPARE(w.splash()->statusLabel()->text(), QStringLiteral("loading"));
        QVERIFY(!w.splash()->retryButton()->isVisibleTo(w.splash()));

        // The ActiveX page is added once, and shown on request.
        QWidget* ax = new QWidget;
        // Asking for the ActiveX page before one is set leaves the current page alone.
        w.showActiveXPage();
        QCOMPARE(w.pages()->currentWidget(), w.splash());
        // Setting the same widget twice, then nullptr, adds only one page, so the count becomes 3.
        w.setActiveXPage(ax);
        w.setActiveXPage(ax);
        w.setActiveXPage(nullptr);
        QCOMPARE(w.pages()->count(), 3);
        w.showActiveXPage();
        QCOMPARE(w.pages()->currentWidget(), ax);
    }

    void withoutAViewPageSwitchesDoNothing()
    {
        // With no host there is only the splash, and revealWebView has nothing to show.
        MainWindow w(nullptr);
        QCOMPARE(w.pages()->count(), 1);
        w.revealWebView();
        QCOMPARE(w.pages()->currentWidget(), w.splash());
    }

    void gameSize_data()
    {
        QTest::addColumn<int>("percent");
        QTest::addColumn<bool>("menuBar");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("extraHeight");
        // Width is 10 pixels per percent. Extra height is 6 per percent plus 1, so 80 gives 481
        // and 150 gives 901. A visible menu bar adds its own height.
        QTest::newRow("100") << 100 << false << 1000 << 601;
        QTest::newRow("80") << 80 << false << 800 << 481;
        QTest::newRow("80 with menu") << 80 << true << 800 << 481;
        QTest::newRow("150") << 150 << false << 1500 << 901;
    }
    void gameSize()
    {
        QFETCH(int, percent);
        QFETCH(bool, menuBar);
        QFETCH(int, width);
        QFETCH(int, extraHeight);
        MainWindow w(nullptr);
        if (menuBar) {
            w.menuBar()->addMenu("Game");
            w.menuBar()->show();
        }
        w.setGameSizePercent(percent);
        w.applyGameSize();
        // The menu bar's sizeHint height is added only when it is shown.
        const int m = menuBar ? w.menuBar()->sizeHint().height() : 0;
        // Equal minimum and maximum mean the window is fixed at that size.
        QCOMPARE(w.minimumSize(), QSize(width, extraHeight + m));
        QCOMPARE(w.maximumSize(), QSize(width, extraHeight + m));
        // The same percent again does not resize.
        w.setFixedSize(10, 10);
        w.setGameSizePercent(percent);
        QCOMPARE(w.maximumSize(), QSize(10, 10));
    }

    void close_data()
    {
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("closed");
        // Without confirmation close goes through directly; with confirmation, Cancel keeps the
        // window open.
        QTest::newRow("no confirmation") << false << 0 << true;
        QTest::newRow("confirmed") << true << int(QMessageBox::Ok) << true;
        QTest::newRow("cancelled") << true << int(QMessageBox::Cancel) << false;
    }
    void close()
    {
        QFETCH(bool, confirm);
        QFETCH(int, answer);
        QFETCH(bool, closed);
        MainWindow w(nullptr);
        int hooks = 0;
        w.setCloseHook([&] { ++hooks; });
        w.setExitConfirmation(confirm);
        w.show();
        QString box;
        // The answer is queued before close(), which blocks inside the modal box.
        if (confirm)
            answerNextBox(QMessageBox::StandardButton(answer), &box);
        QCOMPARE(w.close(), closed);
        // The close hook runs once, and only when the close goes through.
        QCOMPARE(hooks, closed ? 1 : 0);
        QCOMPARE(w.isVisible(), !closed);
        if (confirm)
            QCOMPARE(box, kelm::i18n::tr("dlg.exit.title") + "|" + kelm::i18n::tr("dlg.exit.text") + "|" +
                              kelm::i18n::tr("dlg.exit.info") + "|1");
    }

    void focusRunBlockedByAPopupEndsSilently()
    {
        MainWindow w(nullptr);
        // A 1 ms interval makes the retries finish quickly.
        w.setFocusIntervalMs(1);
        w.show();
        w.activateWindow();
        QTRY_VERIFY(w.isActiveWindow());
        kelmtest::MessageCapture log;
        QMenu menu;
        menu.addAction("x");
        // An open popup menu blocks each focus try.
        menu.popup(w.geometry().center());
        QTRY_VERIFY(QApplication::activePopupWidget());
        w.setGameFocusActive(true);
        // The run gives up after 15 tries with no [gamefocus] log line.
        QTRY_COMPARE(w.focusTries(), 15);
        QVERIFY(!w.focusRunActive());
        QCOMPARE(log.count("[gamefocus]"), 0);

        // A closing menu starts a new run.
        w.setFocusIntervalMs(100000);
        // Hiding the menu starts the new run at once, without waiting for the event loop.
        menu.hide();
        QVERIFY(w.focusRunActive());
        QCOMPARE(w.focusTries(), 0);
        // Turning focus mode off stops the run; while off nothing starts.
        w.setGameFocusActive(false);
        QVERIFY(!w.focusRunActive());
        // While focus mode is off, even an explicit focusGame starts no run.
        w.focusGame();
        QVERIFY(!w.focusRunActive());
    }
};

QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
