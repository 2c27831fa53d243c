/*
 * Tracks what the game view shows, loads UI pages only when their names appear in a fixed table,
 * and holds back page requests while game mode is on. navigate looks the name up in pageTable and
 * either stores it as the one deferred request or updates state, has GameHost load the page and
 * emits screenChanged. When game mode switches off, setGameMode replays the stored request.
 * showScreen and setScreen set the screen directly, without the table.
 */
#include "features/navigationcontroller.h"

#include "game/gamehost.h"

#include <QDebug>

namespace kelm {

// Only these three pages can be reached through navigate; ZingLogin, Game and GameAx are shown by
// URL or set directly.
const NavigationController::PageRow NavigationController::pageTable[3] = {
    {"home.html", Home},
    {"serverlist.html", ServerList},
    {"cloud.html", Cloud},
};

NavigationController::NavigationController(GameHost* host) : m_host(host) {}

QString NavigationController::screenName(Screen screen)
{
    switch (screen) {
    case Home:
        return QStringLiteral("Home");
    case Game:
        return QStringLiteral("Game");
    case ZingLogin:
        return QStringLiteral("ZingLogin");
    case ServerList:
        return QStringLiteral("ServerList");
    case Cloud:
        return QStringLiteral("Cloud");
    case GameAx:
        return QStringLiteral("GameAx");
    }
    // Reached for values outside the enum, such as the 0 held before the first screen.
    return QStringLiteral("?");
}

void NavigationController::navigate(const QString& page, const QString& query, bool force)
{
    if (page.isEmpty() || !m_host)
        return;
    const PageRow* row = nullptr;
    // An exact, case-sensitive match on the file name; the first row that matches is used.
    for (const PageRow& r : pageTable) {
        if (page == QLatin1String(r.file)) {
            row = &r;
            break;
        }
    }
    if (!row) {
        qWarning().noquote() << "[Nav] TU CHOI: ten trang khong co trong bang trang:" << page;
        return;
    }
    // Only the latest request is kept: each deferral overwrites the page and the query before it.
    if (m_gameMode && !force) {
        m_hasDeferred = true;
        m_deferredPage = page;
        m_deferredQuery = query;
        qInfo().noquote() << "[Nav] hoan (game-mode), giu lenh cuoi:" << page;
        return;
    }
    // State first: receivers of the signal may call back in.
    m_currentPage = page;
    m_currentScreen = row->screen;
    m_host->navigate(GameHost::uiPageUrl(QLatin1String(row->file), query));
    emit screenChanged(row->screen);
}

void NavigationController::showScreen(const QString& url, Screen screen)
{
    if (url.isEmpty() || !m_host)
        return;
    // The URL did not come from the page table, so no page name applies.
    m_currentPage.clear();
    m_currentScreen = screen;
    m_host->navigate(url);
    emit screenChanged(screen);
}

void NavigationController::setScreen(Screen screen)
{
    m_currentPage.clear();
    m_currentScreen = screen;
    emit screenChanged(screen);
}

void NavigationController::setGameMode(bool on)
{
    const bool was = m_gameMode;
    m_gameMode = on;
    if (was != on)
        emit gameModeChanged(on);
    // The replay happens only when game mode goes from on to off and a request is waiting.
    if (was && !on && m_hasDeferred) {
        m_hasDeferred = false;
        // Taken before the replay: a receiver may defer a new request meanwhile.
        const QString page = m_deferredPage;
        const QString query = m_deferredQuery;
        navigate(page, query, true);
    }
}

void NavigationController::openCloudManager()
{
    // Leaving game mode may replay a deferred page first; the forced cloud.html navigation then
    // comes after it and is what ends up shown.
    setGameMode(false);
    navigate(QStringLiteral("cloud.html"), QString(), true);
}

void NavigationController::clearDeferred()
{
    // The pending request is dropped without a replay, and gameModeChanged is emitted only if game
    // mode was on.
    m_hasDeferred = false;
    m_deferredPage.clear();
    m_deferredQuery.clear();
    if (m_gameMode) {
        m_gameMode = false;
        emit gameModeChanged(false);
    }
}

} // namespace kelm
