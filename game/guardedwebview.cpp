/*
 * A web view whose page refuses back and forward navigation. The view also swallows the mouse
 * buttons and keys that would step through history or reload. Every other navigation, key and
 * click goes the base-class way.
 */
#include "game/guardedwebview.h"

#include <QDebug>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNetworkRequest>

namespace kelm {

GuardedWebPage::GuardedWebPage(QObject* parent) : QWebPage(parent) {}

bool GuardedWebPage::acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request,
                                             NavigationType type)
{
    if (type == NavigationTypeBackOrForward) {
        qInfo().noquote() << "[webguard] chan dieu huong lich su ->"
                          << QLatin1Char('"') + request.url().toString() + QLatin1Char('"');
        return false;
    }
    return QWebPage::acceptNavigationRequest(frame, request, type);
}

GuardedWebView::GuardedWebView(QWidget* parent) : QWebView(parent)
{
    // The page is parented to the view, so it is deleted with it.
    setPage(new GuardedWebPage(this));
    setContextMenuPolicy(Qt::NoContextMenu);
    setAcceptDrops(false);
}

GuardedWebView::~GuardedWebView()
{
    // The page dies inside the base destructor and stops its load there: its
    // loadFinished would reach our receivers through a half-destroyed view.
    blockSignals(true);
}

// F5, Ctrl+R (with or without other modifiers), Alt+Home, Alt+Left, Alt+Right and the dedicated
// browser keys count. A null event does not.
bool GuardedWebView::isNavigationKey(const QKeyEvent* event)
{
    if (!event)
        return false;
    const int key = event->key();
    const Qt::KeyboardModifiers mods = event->modifiers();
    switch (key) {
    case Qt::Key_Back:
    case Qt::Key_Forward:
    case Qt::Key_Stop:
    case Qt::Key_Refresh:
    case Qt::Key_HomePage:
    case Qt::Key_Reload:
    case Qt::Key_F5:
        return true;
    case Qt::Key_R:
        return mods.testFlag(Qt::ControlModifier);
    case Qt::Key_Home:
    case Qt::Key_Left:
    case Qt::Key_Right:
        return mods.testFlag(Qt::AltModifier);
    default:
        return false;
    }
}

void GuardedWebView::mousePressEvent(QMouseEvent* event)
{
    // Back and forward buttons are accepted without handling, so the base view does not get them
    // and, being accepted, they do not pass to a parent widget.
    if (event->button() == Qt::BackButton || event->button() == Qt::ForwardButton) {
        event->accept();
        return;
    }
    QWebView::mousePressEvent(event);
}

void GuardedWebView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::BackButton || event->button() == Qt::ForwardButton) {
        event->accept();
        return;
    }
    QWebView::mouseReleaseEvent(event);
}

void GuardedWebView::keyPressEvent(QKeyEvent* event)
{
    if (isNavigationKey(event)) {
        event->accept();
        return;
    }
    QWebView::keyPressEvent(event);
}

void GuardedWebView::keyReleaseEvent(QKeyEvent* event)
{
    // Releases use the same test as presses, so the page never gets a release without its press.
    if (isNavigationKey(event)) {
        event->accept();
        return;
    }
    QWebView::keyReleaseEvent(event);
}

} // namespace kelm
