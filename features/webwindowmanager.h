#pragma once

#include "game/guardedwebview.h"

#include <QDialog>
#include <QHash>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <functional>

namespace kelm {

class BridgeRouter;
class GuardedWebView;
class NativeBridge;
class PlatformNetworkManager;

// A secondary window showing one web-UI page, with its own view and network
// manager.
class WebWindow : public QDialog
{
    Q_OBJECT
public:
    WebWindow(const QString& title, const QSize& size, QWidget* parent);

    GuardedWebView* view() const { return m_view; }
    PlatformNetworkManager* networkManager() const { return m_networkManager; }
    // A window whose close went through is on its way out.
    bool isClosing() const { return m_closing; }

signals:
    void loaded(bool ok);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool m_closing = false;
    QPointer<GuardedWebView> m_view;
    PlatformNetworkManager* m_networkManager = nullptr;
};

struct WebWindowEntry
{
    QPointer<WebWindow> window;
    QPointer<BridgeRouter> router;
    QPointer<NativeBridge> bridge;
    quint64 serial = 0; // tells a window from a later one under the same key
};

// Opens the web windows by key, at most one per key, each with its own bridge
// (router and page bridge), and passes language changes and events on to them.
class WebWindowManager : public QObject
{
    Q_OBJECT
public:
    using RouterInstaller = std::function<void(BridgeRouter&)>;

    explicit WebWindowManager(QWidget* mainWindow);
    ~WebWindowManager() override;

    void setRouterInstaller(RouterInstaller installer) { m_routerInstaller = std::move(installer); }

    void open(const QString& key, const QString& title, const QString& url, const QSize& size);
    void openBossConfig();
    void openAutoClone();
    void retranslate();
    void emitToAll(const QString& event, const QJsonValue& data);
    bool isOpen(const QString& key) const;
    void registerCloseMethod(BridgeRouter& router, WebWindow* window);

    WebWindowEntry entry(const QString& key) const { return m_windows.value(key); }

private:
    void onWindowDestroyed(const QString& key, quint64 serial);
    WebWindow* liveWindow(const QString& key) const;
    void openFromTable(const QString& key);

    QPointer<QWidget> m_mainWindow;
    RouterInstaller m_routerInstaller;
    QHash<QString, WebWindowEntry> m_windows;
    quint64 m_opened = 0;
};

} // namespace kelm
