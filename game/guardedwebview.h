#pragma once

#include <QWebPage>
#include <QWebView>

class QKeyEvent;

namespace kelm {

// The page of every web view: history moves (back, forward) are refused, so a
// script cannot walk the user out of a page or the game.
class GuardedWebPage : public QWebPage
{
    Q_OBJECT
public:
    explicit GuardedWebPage(QObject* parent = nullptr);

protected:
    bool acceptNavigationRequest(QWebFrame* frame, const QNetworkRequest& request,
                                 NavigationType type) override;
};

// Every web view of the program. Browser gestures that leave or reload the page
// (history keys, reload keys, the side mouse buttons) do nothing: losing the
// page would lose the game's state.
class GuardedWebView : public QWebView
{
    Q_OBJECT
public:
    explicit GuardedWebView(QWidget* parent = nullptr);
    ~GuardedWebView() override;

    static bool isNavigationKey(const QKeyEvent* event);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
};

} // namespace kelm
