/*
 * Opens standalone web-UI dialogs and tracks them by a string key; each dialog has its own bridge
 * router and native bridge. open() brings an existing live window for the key to the front;
 * otherwise it builds a WebWindow, installs routes through m_routerInstaller plus win.close,
 * attaches a NativeBridge to the page's main frame, and records the entry under a rising serial.
 * Closing a window deletes it, and its destroyed signal removes the entry only while that serial
 * still matches. emitToAll sends events to every recorded bridge, and retranslate resets titles
 * from the key table.
 */
#include "features/webwindowmanager.h"

#include "bridge/bridgerouter.h"
#include "bridge/nativebridge.h"
#include "core/deployment.h"
#include "core/i18n.h"
#include "game/gamehost.h"
#include "game/guardedwebview.h"
#include "net/platformnetworkmanager.h"

#include <QCloseEvent>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebFrame>

namespace kelm {
namespace {

// One table row: the manager's map key, the page passed to GameHost::uiPageUrl, the initial size,
// and the i18n key of the title.
struct WindowRow
{
    const char* key;
    const char* page;
    int width;
    int height;
    const char* titleKey;
};

const WindowRow kWindows[] = {
    {"bossConfig", "wbconfig.html", 640, 720, "win.bossConfig"},
    {"autoClone", "loginclone.html", 980, 620, "win.autoClone"},
};

// Linear search of kWindows; an unknown key gives null, so openFromTable and retranslate do
// nothing for it.
const WindowRow* rowFor(const QString& key)
{
    for (const WindowRow& r : kWindows)
        if (key == QLatin1String(r.key))
            return &r;
    return nullptr;
}

} // namespace

WebWindow::WebWindow(const QString& title, const QSize& size, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(title);
    setSizeGripEnabled(true);
    resize(size);
    setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);
    m_view = new GuardedWebView(this);
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    m_networkManager = new PlatformNetworkManager(this);
    // Only the lowercased host of the WebUiOrigin setting is registered as a backend host; an
    // empty or unparsable origin yields an empty host, so none is added.
    const QString host =
        QUrl(deployment().string(QLatin1String(DeploymentSettings::WebUiOrigin))).host().toLower();
    if (!host.isEmpty())
        m_networkManager->addBackendHost(host);
    m_view->page()->setNetworkAccessManager(m_networkManager);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    connect(m_view, &QWebView::loadFinished, this, &WebWindow::loaded);
}

// m_closing is set only when the close was accepted, so a window whose close was refused can still
// be reused by liveWindow.
void WebWindow::closeEvent(QCloseEvent* event)
{
    QDialog::closeEvent(event);
    if (event->isAccepted())
        m_closing = true;
}

WebWindowManager::WebWindowManager(QWidget* mainWindow) : m_mainWindow(mainWindow) {}

// The map is cleared before the deletes, so the destroyed handlers that the deletes fire find no
// entry to erase, and QPointer skips windows already gone.
WebWindowManager::~WebWindowManager()
{
    QList<QPointer<WebWindow>> alive;
    for (const WebWindowEntry& e : qAsConst(m_windows))
        if (e.window)
            alive << e.window;
    m_windows.clear();
    for (const QPointer<WebWindow>& w : alive)
        delete w.data();
}

// A window that has accepted its close but is not yet destroyed counts as not live, so open builds
// a new one under the same key.
WebWindow* WebWindowManager::liveWindow(const QString& key) const
{
    const auto it = m_windows.constFind(key);
    if (it == m_windows.constEnd() || !it->window || it->window->isClosing())
        return nullptr;
    return it->window;
}

bool WebWindowManager::isOpen(const QString& key) const
{
    return liveWindow(key) != nullptr;
}

void WebWindowManager::open(const QString& key, const QString& title, const QString& url, const QSize& size)
{
    if (WebWindow* w = liveWindow(key)) {
        w->show();
        w->raise();
        w->activateWindow();
        return;
    }
    auto* window = new WebWindow(title, size, m_mainWindow);
    // Deleting the window also deletes the router and bridge, because both are created as its
    // children.
    window->setAttribute(Qt::WA_DeleteOnClose);
    auto* router = new BridgeRouter(window);
    if (m_routerInstaller)
        m_routerInstaller(*router);
    registerCloseMethod(*router, window);
    auto* bridge = new NativeBridge(router, window);
    bridge->attachFrame(window->view()->page()->mainFrame());
    // Example: bossConfig is reopened while its old window is still closing. The old window has
    // serial 1 and the new one has serial 2, so the old window's destroyed signal leaves entry 2
    // in place.
    const quint64 serial = ++m_opened;
    m_windows.insert(key, WebWindowEntry{window, router, bridge, serial});
    connect(window, &QObject::destroyed, this, [this, key, serial] { onWindowDestroyed(key, serial); });
    window->view()->load(QUrl(url));
    window->show();
}

void WebWindowManager::onWindowDestroyed(const QString& key, quint64 serial)
{
    // A newer window under the same key stays. The dying window is matched by
    // its number: it is no longer a WebWindow, so its pointer must not be read.
    const auto it = m_windows.find(key);
    if (it != m_windows.end() && it->serial == serial)
        m_windows.erase(it);
}

void WebWindowManager::openFromTable(const QString& key)
{
    const WindowRow* row = rowFor(key);
    if (!row)
        return;
    open(key, i18n::tr(QLatin1String(row->titleKey)),
         GameHost::uiPageUrl(QLatin1String(row->page), QString()), QSize(row->width, row->height));
}

void WebWindowManager::openBossConfig()
{
    openFromTable(QStringLiteral("bossConfig"));
}

void WebWindowManager::openAutoClone()
{
    openFromTable(QStringLiteral("autoClone"));
}

void WebWindowManager::retranslate()
{
    // Only keys found in kWindows get a new title; windows opened through open() under other keys
    // keep theirs.
    for (auto it = m_windows.constBegin(); it != m_windows.constEnd(); ++it) {
        const WindowRow* row = rowFor(it.key());
        if (row && it->window)
            it->window->setWindowTitle(i18n::tr(QLatin1String(row->titleKey)));
    }
}

void WebWindowManager::emitToAll(const QString& event, const QJsonValue& data)
{
    // A copy: a receiver's page may close its window meanwhile.
    const QList<WebWindowEntry> entries = m_windows.values();
    for (const WebWindowEntry& e : entries)
        if (e.bridge)
            e.bridge->emitEvent(event, data);
}

void WebWindowManager::registerCloseMethod(BridgeRouter& router, WebWindow* window)
{
    bridge::MethodSpec spec;
    spec.name = QStringLiteral("win.close");
    spec.v = 1;
    spec.flags = bridge::kFlagSync;
    spec.timeoutMs = 20000;
    QPointer<WebWindow> target(window);
    // The QPointer lets the handler skip a window that is already destroyed; the reply is ok with
    // closed true either way.
    spec.handler = [target](const QJsonObject&, const std::shared_ptr<bridge::Responder>& responder) {
        if (target)
            target->close();
        responder->ok(QJsonObject{{QStringLiteral("closed"), true}});
    };
    router.registerMethod(spec);
}

} // namespace kelm
