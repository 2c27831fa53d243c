#pragma once

#include "platform/win32/win32.h"
#include "platform/windowclassname.h"

#include <QAbstractNativeEventFilter>
#include <QKeySequence>
#include <QString>

#include <functional>

class QWidget;

// Finding the Flash player's own native window inside the main window, so
// that it can be given the keyboard focus.
namespace kelm::gamefocus {

// Remembers the native child of the main window that last took a key or a
// mouse-button press. Never consumes a message.
class FocusTracker : public QAbstractNativeEventFilter
{
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;

    void setTopWindow(HWND window) { m_top = window; }
    HWND topWindow() const { return m_top; }
    HWND lastInputChild() const { return m_lastInput; }

private:
    HWND m_top = nullptr;
    HWND m_lastInput = nullptr;
};

struct GameWindowMatch
{
    HWND window = nullptr;
    QString className;
    int depth = 0;
    bool certain = false;
};

bool isQtWindowClass(const QString& className);
bool isFlashWindowClass(const QString& className);
GameWindowMatch findGameWindow(QWidget* topWidget, const FocusTracker* tracker);
QString describeWindowTree(QWidget* topWidget);

// The native handle of a widget's window: its winId as a window handle.
HWND windowHandle(QWidget* widget);

} // namespace kelm::gamefocus

namespace kelm {

// Turns raw key-downs anywhere in the main window's native tree (the Flash
// window's included) into key sequences for the menu shortcuts, so they work
// while the game has the focus. A handled key does not reach the game.
class NativeShortcutFilter : public QAbstractNativeEventFilter
{
public:
    using Handler = std::function<bool(const QKeySequence&)>;

    bool nativeEventFilter(const QByteArray& eventType, void* message, long* result) override;

    void setTopWindow(HWND window) { m_top = window; }
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    // The Qt key of a virtual key; 0 for keys that form no shortcut.
    static int qtKeyForVirtualKey(WPARAM virtualKey);

private:
    HWND m_top = nullptr;
    Handler m_handler;
};

} // namespace kelm
