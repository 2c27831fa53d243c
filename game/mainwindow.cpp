/*
 * Builds the main window's page stack and keeps keyboard focus on the game's native window. The
 * constructor puts the splash first and the host's web view second, and start-up code later
 * switches pages through revealWebView, showSplashStatus and the ActiveX-page pair. focusGame
 * starts a focus run when activation messages arrive, when Qt reports an activation change, or
 * when a menu is hidden. A repeating timer then calls onFocusTick until the game window holds
 * focus, this window loses the foreground, or endFocusTry counts fifteen tries. No run starts
 * unless setGameFocusActive is on, and that method also installs and removes the application-wide
 * event filter.
 */
#include "game/mainwindow.h"

#include "core/i18n.h"
#include "game/gamefocus.h"
#include "game/gamehost.h"
#include "game/guardedwebview.h"
#include "game/splashscreen.h"
#include "platform/windowmessage.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QStackedWidget>
#include <QTimer>

namespace kelm {
namespace {

constexpr UINT kWmActivate = 0x0006;
constexpr WORD kWaInactive = 0;

// The handle last named by each focus line, so a line is not repeated for
// the same window.
HWND lastReportedWindow = nullptr;
HWND lastWarnedWindow = nullptr;

// Prints the pointer-sized handle in lower-case hex without leading zeros, for the focus log
// lines; the callers add the "0x" themselves.
QString hexHandle(HWND window)
{
    return QString::number(quint64(reinterpret_cast<quintptr>(window)), 16);
}

} // namespace

// The splash is page 0 and is shown first. The host's view is added only when a host with a view
// exists, so without one revealWebView does nothing. applyGameSize runs after the menu bar is
// hidden, so the first fixed size leaves out the bar's height.
MainWindow::MainWindow(GameHost* host) : QMainWindow(nullptr), m_host(host)
{
    setWindowTitle(QStringLiteral("KelmTool"));
    m_stack = new QStackedWidget(this);
    m_splash = new SplashScreen(m_stack);
    m_stack->addWidget(m_splash);
    if (m_host && m_host->view())
        m_stack->addWidget(m_host->view());
    m_stack->setCurrentWidget(m_splash);
    setCentralWidget(m_stack);
    // The menu controller shows the bar once it has actions.
    menuBar()->hide();
    applyGameSize();
}

MainWindow::~MainWindow()
{
    // The filter is removed only when setGameFocusActive left it installed, so the application
    // stops passing events to a window that is being destroyed.
    if (m_gameFocusActive)
        qApp->removeEventFilter(this);
}

void MainWindow::revealWebView()
{
    if (m_stack && m_host && m_host->view())
        m_stack->setCurrentWidget(m_host->view());
}

// The page is added to the stack but not shown; showActiveXPage switches to it. A null page, or
// the page already held, is ignored. m_activeXPage is a QPointer, so it reads null once the page
// is destroyed.
void MainWindow::setActiveXPage(QWidget* page)
{
    if (!m_stack || !page || page == m_activeXPage)
        return;
    m_activeXPage = page;
    m_stack->addWidget(page);
}

void MainWindow::showActiveXPage()
{
    if (m_stack && m_activeXPage)
        m_stack->setCurrentWidget(m_activeXPage);
}

// Switches back to the splash even while the web view is showing, as the start-up watchdog does
// before each retry.
void MainWindow::showSplashStatus(const QString& text)
{
    m_stack->setCurrentWidget(m_splash);
    m_splash->setStatus(text);
}

void MainWindow::showSplashError(const QString& text)
{
    m_stack->setCurrentWidget(m_splash);
    m_splash->showError(text);
}

// Keeps a few characters of the trimmed name and stars the rest. Up to five characters, the first
// is kept and every other becomes a star: "abcde" gives "a****". Longer names keep the first two
// and last three around exactly three stars, whatever the length: "abcdefghi" gives "ab***ghi". A
// blank name gives an empty string, which setAccountLabel reads as no account.
QString MainWindow::maskAccountName(const QString& name)
{
    const QString n = name.trimmed();
    if (n.isEmpty())
        return {};
    if (n.size() <= 5)
        return n.left(1) + QString(n.size() - 1, QLatin1Char('*'));
    return n.left(2) + QStringLiteral("***") + n.right(3);
}

QString MainWindow::cleanServerLabel(const QString& label)
{
    // Collapses whitespace runs and trims, then drops NUL characters and caps the result at 64
    // characters. A 70-character label becomes its first 63 characters plus one ellipsis
    // character, 64 in all.
    QString s = label.simplified();
    s.remove(QChar(0));
    if (s.size() <= 64)
        return s;
    return s.left(63) + QChar(0x2026);
}

// The title is "KelmTool" alone when there is no account, "KelmTool :: mask" when the cleaned
// server label is empty, and "KelmTool :: label :: mask" otherwise. A server label never shows
// without an account.
void MainWindow::setAccountLabel(const QString& accountName, const QString& serverLabel)
{
    const QString mask = maskAccountName(accountName);
    const QString title = QStringLiteral("KelmTool");
    if (mask.isEmpty()) {
        setWindowTitle(title);
        return;
    }
    const QString label = cleanServerLabel(serverLabel);
    const QString sep = QStringLiteral(" :: ");
    setWindowTitle(label.isEmpty() ? title + sep + mask : title + sep + label + sep + mask);
}

void MainWindow::setGameSizePercent(int percent)
{
    if (percent == m_sizePercent)
        return;
    m_sizePercent = percent;
    applyGameSize();
}

// The window is fixed at 10 by 6 pixels per percent, plus one pixel, plus the menu bar's height
// while the bar is shown. At 100 percent with no bar this gives 1000 by 601. The bar's height is
// counted only when this runs after the bar is shown.
void MainWindow::applyGameSize()
{
    const int p = m_sizePercent;
    const int m = menuBar()->isVisibleTo(this) ? menuBar()->sizeHint().height() : 0;
    setFixedSize(p * 10, p * 6 + 1 + m);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // Any answer but OK ignores the event, so the window stays open and the close hook does not
    // run. Cancel is the default button, so Enter cancels.
    if (m_exitConfirmation) {
        QMessageBox box(this);
        box.setWindowTitle(i18n::tr(QStringLiteral("dlg.exit.title")));
        box.setStyleSheet(QStringLiteral("QLabel{min-width: 350px;}"));
        box.setText(i18n::tr(QStringLiteral("dlg.exit.text")));
        box.setInformativeText(i18n::tr(QStringLiteral("dlg.exit.info")));
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Cancel);
        if (box.exec() != QMessageBox::Ok) {
            event->ignore();
            return;
        }
    }
    // The hook runs before the base handler accepts the close.
    if (m_closeHook)
        m_closeHook();
    QMainWindow::closeEvent(event);
}

void MainWindow::setGameFocusActive(bool on)
{
    // Repeating the current state does nothing, so the filter is installed at most once. Turning
    // on starts a run at once. Turning off stops any run, and a tick that still arrives also stops
    // the timer when it sees the flag off.
    if (on == m_gameFocusActive)
        return;
    m_gameFocusActive = on;
    if (on) {
        qApp->installEventFilter(this);
        focusGame();
    } else {
        qApp->removeEventFilter(this);
        if (m_focusTimer)
            m_focusTimer->stop();
    }
}

bool MainWindow::focusRunActive() const
{
    return m_focusTimer && m_focusTimer->isActive();
}

// The timer is created on the first run. Each call restarts the run: the try count goes back to
// zero and the interval is read again, so a changed setFocusIntervalMs applies from the next run.
// The zero-delay single shot makes the first try on the next event-loop pass, not one interval
// later.
void MainWindow::focusGame()
{
    if (!m_gameFocusActive)
        return;
    if (!m_focusTimer) {
        m_focusTimer = new QTimer(this);
        m_focusTimer->setInterval(m_focusIntervalMs);
        connect(m_focusTimer, &QTimer::timeout, this, &MainWindow::onFocusTick);
    }
    m_focusTries = 0;
    m_focusTimer->setInterval(m_focusIntervalMs);
    m_focusTimer->start();
    QTimer::singleShot(0, this, &MainWindow::onFocusTick);
}

void MainWindow::onFocusTick()
{
    if (!m_focusTimer)
        return;
    if (!m_gameFocusActive) {
        m_focusTimer->stop();
        return;
    }
    // An open popup or modal dialog counts a blocked try and leaves focus where it is.
    if (QApplication::activePopupWidget() || QApplication::activeModalWidget()) {
        endFocusTry(true);
        return;
    }
    // The run ends at once when this window has no native handle yet or is not the foreground
    // window.
    const HWND top = reinterpret_cast<HWND>(internalWinId());
    if (!top || GetForegroundWindow() != top) {
        m_focusTimer->stop();
        return;
    }
    const gamefocus::GameWindowMatch match = gamefocus::findGameWindow(this, m_focusTracker);
    if (match.window) {
        // Each log line names a window only once, until a different window is found, so a run that
        // keeps failing does not repeat the line on every tick.
        if (match.window != lastReportedWindow) {
            lastReportedWindow = match.window;
            qInfo("[gamefocus] cua so nhan ban phim: hwnd=0x%s class='%s' depth=%d (%s)",
                  qPrintable(hexHandle(match.window)), qPrintable(match.className), match.depth,
                  match.certain ? "chac chan" : "doan theo heuristic");
        }
        if (GetFocus() == match.window) {
            m_focusTimer->stop();
            return;
        }
        // GetFocus is read again after SetFocus to learn whether focus actually moved; the run
        // ends as soon as it has.
        SetFocus(match.window);
        if (GetFocus() == match.window) {
            m_focusTimer->stop();
            return;
        }
        if (match.window != lastWarnedWindow) {
            lastWarnedWindow = match.window;
            qWarning("[gamefocus] SetFocus khong an cho hwnd=0x%s class='%s'",
                     qPrintable(hexHandle(match.window)), qPrintable(match.className));
        }
    }
    endFocusTry(false);
}

// Counts one try and stops the run at the fifteenth, which is about three seconds at the default
// 200 ms interval. Blocked tries count as well. A run ended by popups or dialogs stops silently;
// otherwise the native window tree is logged.
void MainWindow::endFocusTry(bool blocked)
{
    if (++m_focusTries < 15)
        return;
    m_focusTimer->stop();
    if (blocked)
        return;
    qWarning("[gamefocus] khong tim thay cua so Flash sau %d luot thu; cay HWND:\n%s", m_focusTries,
             qPrintable(gamefocus::describeWindowTree(this)));
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    // The filter sees events for every object in the application. A hidden menu restarts a focus
    // run, so focus goes back to the game after a menu closes. Events are always passed on and
    // never consumed.
    if (event->type() == QEvent::Hide && m_gameFocusActive && qobject_cast<QMenu*>(watched))
        focusGame();
    return QMainWindow::eventFilter(watched, event);
}

bool MainWindow::nativeEvent(const QByteArray& eventType, void* message, long* result)
{
    if (message && platform::isWindowMessageEvent(eventType)) {
        const MSG* msg = static_cast<const MSG*>(message);
        // A focus run starts on any activation of the window that is not a deactivation, or when
        // the application as a whole becomes active, where a nonzero wParam marks activation.
        if ((msg->message == kWmActivate && LOWORD(msg->wParam) != kWaInactive) ||
            (msg->message == WM_ACTIVATEAPP && msg->wParam != 0))
            focusGame();
    }
    return QMainWindow::nativeEvent(eventType, message, result);
}

void MainWindow::changeEvent(QEvent* event)
{
    // Qt's activation change is handled after the base handler: gaining activation starts a run
    // and losing it stops the current one.
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::ActivationChange)
        return;
    if (isActiveWindow())
        focusGame();
    else if (m_focusTimer)
        m_focusTimer->stop();
}

} // namespace kelm
