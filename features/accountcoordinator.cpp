/*
 * Tracks which portal account is in use and moves the window between the login page, the server
 * list and the game. openLogin clears the cookie jar and then waits for a page on the portal's
 * host that carries the account and auth cookies. onPageLoaded then saves those cookies in the
 * account store, reports the account to the backend and shows the server list. resumeAccount
 * restores saved cookies instead, and removeAccount drops an account both locally and on the
 * backend. Each change of account or server label goes through setCurrentAccount or
 * setServerLabel, and both refresh the window title.
 */
#include "features/accountcoordinator.h"

#include "core/errorcatalog.h"
#include "core/i18n.h"
#include "core/jsonnumber.h"
#include "features/accountstore.h"
#include "game/gamehost.h"
#include "game/mainwindow.h"
#include "game/portal.h"
#include "net/apiclient.h"

#include <QDebug>
#include <QMessageBox>

namespace kelm {
namespace {

// "code" as a number or a numeric string; anything else reads as 0.
qint64 replyCode(const QJsonObject& data)
{
    const QJsonValue v = data.value(QLatin1String("code"));
    if (v.isDouble())
        return saturatingInt64(v.toDouble());
    bool ok = false;
    // A non-string value gives empty text, which fails the conversion. Example: 5 and " 5 " both
    // give 5, while "abc", null or a missing code give 0, which callers take as success.
    const qint64 n = v.toString().trimmed().toLongLong(&ok);
    return ok ? n : 0;
}

} // namespace

AccountCoordinator::AccountCoordinator(NavigationController* navigation, GameHost* host, AccountStore* store,
                                       ApiClient* api, MainWindow* mainWindow, CloneWorker* cloneWorker,
                                       QObject* parent)
    : QObject(parent), m_navigation(navigation), m_host(host), m_store(store), m_api(api),
      m_mainWindow(mainWindow), m_cloneWorker(cloneWorker)
{
}

bool AccountCoordinator::isPortalHost(const QString& host)
{
    const QString domain = portal::cookieDomain();
    const QString h = host.toLower();
    if (domain.isEmpty() || h.isEmpty())
        return false;
    return h == domain || h.endsWith(QLatin1Char('.') + domain);
}

void AccountCoordinator::openLogin(const QString& prefillName)
{
    if (!m_navigation || !m_host)
        return;
    // Clearing the jar and the current account before the page loads makes the portal ask for a
    // login instead of reusing the previous account's cookies.
    m_host->resetCookieJar();
    m_host->setLoginPrefill(prefillName);
    setCurrentAccount(QString());
    // m_loginPending gates onPageLoaded, so cookies are captured only after a login that this
    // method started.
    m_loginPending = true;
    m_navigation->setGameMode(false);
    m_navigation->showScreen(portal::loginGameUrl(), NavigationController::ZingLogin);
}

void AccountCoordinator::onPageLoaded(bool ok)
{
    // Nothing is tracked for a failed load or while a clone worker is set.
    if (!ok || !m_host || m_cloneWorker)
        return;
    const QUrl url = m_host->currentUrl();
    if (m_navigation && m_navigation->currentScreen() == NavigationController::Game &&
        portal::isLoginGamePage(url)) {
        // The portal sent the running game back to its login page.
        openLogin(m_currentAccount);
        return;
    }
    // Both cookies must be present before the login counts as done. The name is lowercased to
    // match the form that removeAccount uses for its key.
    if (!m_loginPending || !isPortalHost(url.host()))
        return;
    const QHash<QString, QString> cookies = m_host->cookiesForUrl(url);
    const QString acn = cookies.value(QStringLiteral("acn")).trimmed();
    if (!acn.isEmpty() && !cookies.value(QStringLiteral("vngauth")).isEmpty())
        captureLogin(acn.toLower());
}

void AccountCoordinator::captureLogin(const QString& name)
{
    m_loginPending = false;
    setCurrentAccount(name);
    AccountRecord record;
    record.username = name;
    // Cookies are exported for the page the login ended on. A failed save is only logged, and the
    // flow goes on.
    record.cookies = m_host->exportCookies(m_host->currentUrl());
    if (!m_store || !m_store->setCookies(record))
        qWarning().noquote() << "[Account] khong luu duoc cookie cho" << name;
    reportSaved(name);
    showServerList();
}

void AccountCoordinator::reportSaved(const QString& name)
{
    if (!m_api)
        return;
    m_api->call(QStringLiteral("/api/v5/zing/save"), QJsonObject{{QStringLiteral("account"), name}}, true,
                [](bool ok, const QJsonObject& data, const QString& error) {
                    if (!ok) {
                        qWarning().noquote() << "[Account] bao server that bai:" << error;
                        return;
                    }
                    // A failed call and a non-zero code are both only logged; nothing is retried.
                    const qint64 code = replyCode(data);
                    if (code != 0)
                        qWarning().noquote() << "[Account] server tu choi luu tai khoan, code" << code;
                });
}

bool AccountCoordinator::resumeAccount(const QString& name)
{
    if (!m_navigation || !m_host || !m_store)
        return false;
    const AccountRecord record = m_store->load(name);
    // An account with no usable saved record goes to the login page, with its name prefilled.
    if (!record.isReady()) {
        openLogin(name);
        return false;
    }
    m_host->resetCookieJar();
    // Restores the saved cookies for the portal domain, written with a leading dot.
    m_host->setCookies(record.cookies, QLatin1Char('.') + portal::cookieDomain());
    // record.username, not the name passed in, becomes the current account.
    m_currentAccount = record.username;
    m_store->setCurrentAccount(record.username);
    m_serverLabel.clear();
    updateTitle();
    m_loginPending = false;
    showServerList();
    return true;
}

void AccountCoordinator::removeAccount(const QString& name, RemoveCallback callback)
{
    // The name is trimmed and lowercased to match how captureLogin names accounts. An empty name
    // fails at once with catalog message Z1001.
    const QString n = name.trimmed().toLower();
    if (n.isEmpty()) {
        if (callback)
            callback(false, ErrorCatalog::userMessage(QStringLiteral("Z1001")));
        return;
    }
    // The local copy is removed before the backend answers, so a failed backend call still leaves
    // the account gone here.
    if (m_store)
        m_store->remove(n);
    if (m_currentAccount.compare(n, Qt::CaseInsensitive) == 0)
        setCurrentAccount(QString());
    if (!m_api) {
        if (callback)
            callback(false, ErrorCatalog::userMessage(QStringLiteral("Z1002")));
        return;
    }
    m_api->call(QStringLiteral("/api/v5/zing/remove"), QJsonObject{{QStringLiteral("account"), n}}, true,
                [callback](bool ok, const QJsonObject& data, const QString& error) {
                    if (!callback)
                        return;
                    if (!ok)
                        callback(false, error);
                    else if (replyCode(data) != 0)
                        callback(false, data.value(QLatin1String("message")).toVariant().toString());
                    else
                        callback(true, QString());
                });
}

void AccountCoordinator::showServerList()
{
    if (!m_navigation)
        return;
    m_navigation->setGameMode(false);
    m_navigation->navigate(QStringLiteral("serverlist.html"), QString(), true);
}

void AccountCoordinator::changeServer()
{
    if (!m_navigation)
        return;
    // On a game screen the user must confirm before the server list opens. From the login, server
    // list or cloud screen the action goes home instead, and on home it does nothing.
    switch (m_navigation->currentScreen()) {
    case NavigationController::Game:
    case NavigationController::GameAx: {
        QMessageBox box(m_mainWindow);
        box.setWindowTitle(i18n::tr(QStringLiteral("dlg.changeServer.title")));
        box.setStyleSheet(QStringLiteral("QLabel{min-width: 350px;}"));
        box.setText(i18n::tr(QStringLiteral("dlg.changeServer.text")));
        box.setInformativeText(i18n::tr(QStringLiteral("dlg.changeServer.info")));
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Ok);
        if (box.exec() == QMessageBox::Ok)
            showServerList();
        return;
    }
    case NavigationController::ZingLogin:
    case NavigationController::ServerList:
    case NavigationController::Cloud:
        m_navigation->navigate(QStringLiteral("home.html"), QString(), true);
        return;
    case NavigationController::Home:
        return;
    }
}

void AccountCoordinator::onScreenChanged(NavigationController::Screen screen)
{
    // The server label belongs only to the game screens and is cleared on any other screen.
    if (screen != NavigationController::Game && screen != NavigationController::GameAx)
        setServerLabel(QString());
}

void AccountCoordinator::setCurrentAccount(const QString& name)
{
    m_currentAccount = name;
    if (m_store)
        m_store->setCurrentAccount(name);
    // A new account drops the old server label.
    m_serverLabel.clear();
    updateTitle();
}

void AccountCoordinator::setServerLabel(const QString& label)
{
    const QString t = label.trimmed();
    // An unchanged trimmed label skips the title refresh.
    if (t == m_serverLabel)
        return;
    m_serverLabel = t;
    updateTitle();
}

void AccountCoordinator::updateTitle()
{
    // While a clone worker is set the title is left alone; otherwise the window shows the account
    // and server.
    if (!m_cloneWorker && m_mainWindow)
        m_mainWindow->setAccountLabel(m_currentAccount, m_serverLabel);
}

} // namespace kelm
