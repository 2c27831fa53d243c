#pragma once

#include <QObject>
#include <QString>

namespace kelm {

class GameHost;

// What the main window's game view shows (the screen), game mode, and the one
// page request deferred while game mode is on.
class NavigationController : public QObject
{
    Q_OBJECT
public:
    enum Screen { Home = 1, Game = 2, ZingLogin = 3, ServerList = 4, Cloud = 5, GameAx = 6 };
    Q_ENUM(Screen)

    struct PageRow
    {
        const char* file;
        Screen screen;
    };
    static const PageRow pageTable[3];

    explicit NavigationController(GameHost* host);

    void navigate(const QString& page, const QString& query, bool force);
    void showScreen(const QString& url, Screen screen);
    void setScreen(Screen screen);
    void setGameMode(bool on);
    void openCloudManager();
    void clearDeferred();

    // 0 until the first screen is announced.
    Screen currentScreen() const { return m_currentScreen; }
    QString currentPage() const { return m_currentPage; }
    bool gameMode() const { return m_gameMode; }
    bool hasDeferred() const { return m_hasDeferred; }

    static QString screenName(Screen screen);

signals:
    void screenChanged(kelm::NavigationController::Screen screen);
    void gameModeChanged(bool on);

private:
    GameHost* m_host = nullptr;
    bool m_gameMode = false;
    QString m_currentPage;
    Screen m_currentScreen = Screen(0);
    bool m_hasDeferred = false;
    QString m_deferredPage;
    QString m_deferredQuery;
};

} // namespace kelm
