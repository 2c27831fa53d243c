/*
 * Drives an X server for tests through Xlib. start forks Xvfb, reads the display number it writes
 * back on a pipe, and connects. attach connects to a running display instead. m_display keeps the
 * Display as a void pointer that dpy casts back, so every other call needs a successful start or
 * attach first. Window lookup goes through topLevels, which lists the root's viewable children and
 * replaces a manager's frame with the client window marked by WM_STATE. Key presses and closing go
 * out as synthetic events sent to one window. stop disconnects before it ends the server.
 */
#include "xdisplay.h"

#include <QElapsedTimer>
#include <QThread>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelmtest {
namespace {

// A window can go between listing it and asking about it; that is no failure.
int ignoreXError(Display*, XErrorEvent*)
{
    // start and attach install this handler for the whole process, replacing Xlib's default
    // handler, which ends the process on such an error.
    return 0;
}

Display* dpy(void* d)
{
    return static_cast<Display*>(d);
}

bool hasWmState(Display* d, Window w)
{
    // Asks for zero bytes of WM_STATE, since only whether the property exists matters, and that
    // shows in type. data is freed in case Xlib allocated any.
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, XInternAtom(d, "WM_STATE", False), 0, 0, False, AnyPropertyType, &type, &format,
                       &n, &after, &data);
    if (data)
        XFree(data);
    return type != None;
}

// The window inside w that a window manager marked as a client; 0 if none.
Window findClient(Display* d, Window w)
{
    if (hasWmState(d, w))
        return w;
    Window root = 0, parent = 0, *kids = nullptr, found = 0;
    unsigned n = 0;
    // A failed query, for example on a window that went away, counts as no client. The search is
    // depth-first and stops at the first match.
    if (!XQueryTree(d, w, &root, &parent, &kids, &n))
        return 0;
    for (unsigned i = 0; i < n && !found; ++i)
        found = findClient(d, kids[i]);
    if (kids)
        XFree(kids);
    return found;
}

// The window a window manager's frame holds; a window no manager framed is
// its own.
Window clientWindow(Display* d, Window w)
{
    const Window c = findClient(d, w);
    return c ? c : w;
}

} // namespace

bool XDisplay::start(int width, int height)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    const QByteArray screen = QByteArray::number(width) + 'x' + QByteArray::number(height) + "x24";
    const QByteArray fd = QByteArray::number(fds[1]);
    m_pid = ::fork();
    // In the child, the read end is closed and stdio goes to /dev/null. Xvfb inherits the write
    // end and writes the display number and a newline to it. If exec fails the child exits with
    // 127, the write end closes, and the parent reads end of file with no number.
    if (m_pid == 0) {
        ::close(fds[0]);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.constData(), "-screen", "0", screen.constData(),
                 "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has already closed its own copy of the write end. read therefore sees end of file
    // once the child exits, instead of blocking forever.
    if (m_pid < 0) {
        ::close(fds[0]);
        return false;
    }
    QByteArray number;
    char c;
    // Reads one byte at a time up to the newline. Display 99 gives the name ":99".
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(fds[0]);
    // No number means the server never reported a display. m_pid stays set, so stop still signals
    // and reaps the child.
    if (number.isEmpty())
        return false;
    m_name = QStringLiteral(":") + QString::fromLatin1(number);
    XSetErrorHandler(ignoreXError);
    m_display = XOpenDisplay(m_name.toLatin1().constData());
    return m_display != nullptr;
}

bool XDisplay::attach(const QString& name)
{
    m_name = name;
    XSetErrorHandler(ignoreXError);
    m_display = XOpenDisplay(m_name.toLatin1().constData());
    return m_display != nullptr;
}

// Disconnects before signalling the server, so the connection is gone before its display ends.
// Each part resets its field, so a second call, such as the destructor's, does nothing.
void XDisplay::stop()
{
    if (m_display) {
        XCloseDisplay(dpy(m_display));
        m_display = nullptr;
    }
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
}

QStringList XDisplay::titles()
{
    QStringList out;
    for (WindowId w : topLevels())
        out << title(w);
    return out;
}

// Takes the first match in XQueryTree's order, which lists the root's children bottom-most first.
// Returns 0 when nothing matches.
XDisplay::WindowId XDisplay::window(const QString& titleStart)
{
    for (WindowId w : topLevels()) {
        if (title(w).startsWith(titleStart))
            return w;
    }
    return 0;
}

// Polls every 100 ms, and each pass runs a full topLevels query, XSync included.
XDisplay::WindowId XDisplay::waitForWindow(const QString& titleStart, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (WindowId w = window(titleStart))
            return w;
        QThread::msleep(100);
    }
    return 0;
}

// XGetWindowAttributes gives x and y relative to the parent. For a client inside a manager's
// frame, that is its place within the frame.
QRect XDisplay::geometry(WindowId w)
{
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy(m_display), w, &a))
        return {};
    return QRect(a.x, a.y, a.width, a.height);
}

QString XDisplay::title(WindowId w)
{
    // Reads only _NET_WM_NAME as UTF8_STRING, up to 4096 32-bit units. A window without that
    // property gives an empty string.
    Display* d = dpy(m_display);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    QString out;
    if (XGetWindowProperty(d, w, netName, 0, 4096, False, utf8, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        out = QString::fromUtf8(reinterpret_cast<const char*>(data), int(count));
        XFree(data);
    }
    return out;
}

void XDisplay::key(WindowId w, const char* keysym, unsigned modifiers)
{
    // Sends a press and then a release of the keysym's keycode straight to w with XSendEvent. An
    // unknown keysym name maps to keycode 0. The flush pushes both events out without waiting for
    // a reply.
    Display* d = dpy(m_display);
    XKeyEvent e;
    std::memset(&e, 0, sizeof e);
    e.display = d;
    e.window = w;
    e.root = DefaultRootWindow(d);
    e.same_screen = True;
    e.keycode = XKeysymToKeycode(d, XStringToKeysym(keysym));
    e.state = modifiers;
    e.time = CurrentTime;
    e.type = KeyPress;
    XSendEvent(d, w, True, KeyPressMask, reinterpret_cast<XEvent*>(&e));
    e.type = KeyRelease;
    XSendEvent(d, w, True, KeyReleaseMask, reinterpret_cast<XEvent*>(&e));
    XFlush(d);
}

void XDisplay::type(WindowId w, const QString& text)
{
    // For 'A' (keysym 0x41) the key's first keysym is 'a', so Shift is held. For 'a' the first
    // keysym matches and the key is sent plain. A character with no key gets code 0 and is sent
    // without Shift.
    Display* d = dpy(m_display);
    for (const QChar c : text) {
        const KeySym sym = c.unicode(); // Latin-1 keysyms are their code points
        const KeyCode code = XKeysymToKeycode(d, sym);
        // The keysym a key gives with Shift is its second one.
        const bool shifted = code && XkbKeycodeToKeysym(d, code, 0, 0) != sym;
        key(w, XKeysymToString(sym), shifted ? Shift : 0);
    }
}

void XDisplay::focus(WindowId w)
{
    // RevertToParent hands focus to the parent if w is unmapped later. The flush sends the request
    // now.
    Display* d = dpy(m_display);
    XSetInputFocus(d, w, RevertToParent, CurrentTime);
    XFlush(d);
}

bool XDisplay::hasFocus(WindowId w)
{
    // XSync first, so focus requests sent earlier are handled before the query. A zero window
    // never counts as focused.
    Display* d = dpy(m_display);
    Window focused = 0;
    int revert = 0;
    XSync(d, False);
    XGetInputFocus(d, &focused, &revert);
    return w && focused == w;
}

void XDisplay::close(WindowId w)
{
    // Sends the WM_DELETE_WINDOW protocol message to w alone. ClientMessage events need no event
    // mask, so NoEventMask still delivers it.
    Display* d = dpy(m_display);
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
}

QImage XDisplay::grab()
{
    // Reads the root window's pixels as one ZPixmap image and copies them pixel by pixel. Each
    // pixel value is taken as 0xRRGGBB, with alpha forced opaque. Any failure gives a null image.
    Display* d = dpy(m_display);
    const Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, root, &a))
        return {};
    XImage* x = XGetImage(d, root, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (!x)
        return {};
    QImage img(a.width, a.height, QImage::Format_RGB32);
    for (int y = 0; y < a.height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int col = 0; col < a.width; ++col)
            line[col] = QRgb(XGetPixel(x, col, y)) | 0xff000000u;
    }
    XDestroyImage(x);
    return img;
}

bool XDisplay::hasSystemTray()
{
    // A tray host owns this selection for screen 0, so an owner other than None means a tray is
    // present.
    Display* d = dpy(m_display);
    return XGetSelectionOwner(d, XInternAtom(d, "_NET_SYSTEM_TRAY_S0", False)) != None;
}

QVector<XDisplay::WindowId> XDisplay::topLevels()
{
    // XSync first, so windows mapped by requests already sent show up. Only viewable children are
    // kept, each replaced by its client window. A child that vanishes between the listing and the
    // attribute query fails that query and is skipped.
    Display* d = dpy(m_display);
    QVector<WindowId> out;
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    XSync(d, False);
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n))
        return out;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable)
            out << clientWindow(d, kids[i]);
    }
    if (kids)
        XFree(kids);
    return out;
}

} // namespace kelmtest
