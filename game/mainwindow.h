#pragma once

#include <QMainWindow>
#include <QPointer>

#include <functional>

class QStackedWidget;
class QTimer;

namespace kelm {

class GameHost;
class SplashScreen;
namespace gamefocus {
class FocusTracker;
}

// The one top-level window of the main program: a stack of pages (splash,
// the game view, the ActiveX page once it exists), a fixed size that follows
// the game size, a title with server and masked account, an exit question
// while a game is on, and focus pushed into the Flash player's own window.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    explicit MainWindow(GameHost* host = nullptr);
    ~MainWindow() override;

    void revealWebView();
    void setActiveXPage(QWidget* page);
    void showActiveXPage();
    void showSplashStatus(const QString& text);
    void showSplashError(const QString& text);

    void setAccountLabel(const QString& accountName, const QString& serverLabel);
    void setExitConfirmation(bool on) { m_exitConfirmation = on; }
    bool exitConfirmation() const { return m_exitConfirmation; }
    void setCloseHook(std::function<void()> hook) { m_closeHook = std::move(hook); }

    void setGameFocusActive(bool on);
    bool gameFocusActive() const { return m_gameFocusActive; }
    void setFocusTracker(gamefocus::FocusTracker* tracker) { m_focusTracker = tracker; }
    void focusGame();

    void setGameSizePercent(int percent);
    int gameSizePercent() const { return m_sizePercent; }
    void applyGameSize();

    static QString maskAccountName(const QString& name);
    static QString cleanServerLabel(const QString& label);

    QStackedWidget* pages() const { return m_stack; }
    SplashScreen* splash() const { return m_splash; }
    // The tries of the current focus run; the run's interval (tests shorten it).
    int focusTries() const { return m_focusTries; }
    bool focusRunActive() const;
    void setFocusIntervalMs(int ms) { m_focusIntervalMs = ms; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;
    void changeEvent(QEvent* event) override;

private:
    void onFocusTick();
    void endFocusTry(bool blocked);

    GameHost* m_host;
    QStackedWidget* m_stack = nullptr;
    QPointer<QWidget> m_activeXPage;
    SplashScreen* m_splash = nullptr;
    int m_sizePercent = 100;
    bool m_exitConfirmation = false;
    std::function<void()> m_closeHook;
    gamefocus::FocusTracker* m_focusTracker = nullptr;
    QTimer* m_focusTimer = nullptr;
    int m_focusTries = 0;
    int m_focusIntervalMs = 200;
    bool m_gameFocusActive = false;
};

} // namespace kelm
