#pragma once

// A private X server (Xvfb) for tests that need a real screen, and what a
// user does and sees on it: top-level windows by title, key presses, closing
// a window as its title bar's close button does, and screen grabs. The server
// picks a free display number itself (-displayfd), so tests run in parallel.
// Build xdisplay.cpp into the test and link X11.
#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QVector>

#include <sys/types.h>

namespace kelmtest {

class XDisplay
{
public:
    using WindowId = unsigned long;
    // Modifier masks of key(): the X core ones.
    static constexpr unsigned Shift = 1u << 0, Control = 1u << 2, Alt = 1u << 3;

    XDisplay() = default;
    ~XDisplay() { stop(); }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    bool start(int width = 1280, int height = 800);
    // Connects to a screen that runs already (its authority from XAUTHORITY);
    // stop() then only disconnects. Disconnect before that screen ends: Xlib
    // ends a process whose screen went away.
    bool attach(const QString& name);
    void stop();

    // The DISPLAY value of the server.
    QString name() const { return m_name; }

    // The mapped top-level windows, and their titles. Under a window manager
    // these are the client windows inside its frames.
    QVector<WindowId> windows() { return topLevels(); }
    QStringList titles();
    // Where a top-level window is on the screen.
    QRect geometry(WindowId w);
    // The first mapped top-level window whose title starts with the text.
    WindowId window(const QString& titleStart);
    // Waits until such a window shows, for at most timeoutMs; 0 when none did.
    WindowId waitForWindow(const QString& titleStart, int timeoutMs = 120000);
    QString title(WindowId w);

    // Presses and releases a key ("Return", "Alt_L", "Right", "s") on the
    // window, with modifiers held.
    void key(WindowId w, const char* keysym, unsigned modifiers = 0);
    // Types the text (printable ASCII) into the window, Shift held where the
    // keyboard needs it.
    void type(WindowId w, const QString& text);
    // Gives the window the keyboard, as a window manager does when the user
    // clicks it: with no window manager nothing else does.
    void focus(WindowId w);
    // Whether the window has the keyboard.
    bool hasFocus(WindowId w);
    // What a window manager sends when the user clicks a window's close button.
    void close(WindowId w);
    // The whole screen as the user sees it.
    QImage grab();
    // Whether a system tray (a tray host such as trayer) serves the screen.
    bool hasSystemTray();

private:
    QVector<WindowId> topLevels();

    pid_t m_pid = -1;
    QString m_name;
    void* m_display = nullptr;
};

} // namespace kelmtest
