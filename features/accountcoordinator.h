#pragma once

#include "features/navigationcontroller.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>

namespace kelm {

class AccountStore;
class ApiClient;
class CloneWorker;
class GameHost;
class MainWindow;

// The portal login of the main window for the game accounts: opens the login
// page, captures the portal cookies of a completed login into the account's
// file, restores a saved login, tells the backend, and keeps the account and
// server shown in the window title.
class AccountCoordinator : public QObject
{
    Q_OBJECT
public:
    using RemoveCallback = std::function<void(bool ok, const QString& message)>;
    using ActiveXNavigation = std::function<bool(const QString& playUrl)>;

    AccountCoordinator(NavigationController* navigation, GameHost* host, AccountStore* store, ApiClient* api,
                       MainWindow* mainWindow, CloneWorker* cloneWorker, QObject* parent = nullptr);

    void openLogin(const QString& prefillName);
    bool resumeAccount(const QString& name);
    void removeAccount(const QString& name, RemoveCallback callback);
    void showServerList();
    void changeServer();
    void setCurrentAccount(const QString& name);
    void setServerLabel(const QString& label);
    QString currentAccount() const { return m_currentAccount; }
    QString serverLabel() const { return m_serverLabel; }
    bool loginPending() const { return m_loginPending; }
    void clearLoginPending() { m_loginPending = false; }
    NavigationController* navigation() const { return m_navigation; }

    void setActiveXNavigation(ActiveXNavigation navigation) { m_activeXNavigation = std::move(navigation); }
    const ActiveXNavigation& activeXNavigation() const { return m_activeXNavigation; }

    // A host that is the portal cookie domain or one of its sub-domains.
    static bool isPortalHost(const QString& host);

public slots:
    void onPageLoaded(bool ok);
    void onScreenChanged(kelm::NavigationController::Screen screen);

private:
    void captureLogin(const QString& name);
    void reportSaved(const QString& name);
    void updateTitle();

    NavigationController* m_navigation = nullptr;
    GameHost* m_host = nullptr;
    AccountStore* m_store = nullptr;
    ApiClient* m_api = nullptr;
    QPointer<MainWindow> m_mainWindow;
    CloneWorker* m_cloneWorker = nullptr;
    bool m_loginPending = false;
    QString m_serverLabel;
    ActiveXNavigation m_activeXNavigation;
    QString m_currentAccount;
};

} // namespace kelm
