/*
 * Captures the main window or one widget to a PNG file and, on request, to the clipboard. For mode
 * 1, capture grabs the widget itself. Otherwise it grabs the window's frame from the screen when
 * the window is in the foreground; if that is null or a single flat colour, it prints the native
 * window or has Qt render it. targetPath and fileName build the file name from a timestamp taken
 * from a replaceable clock, freePath makes the name unique, and after each save pruneOldShots
 * trims the folder the file went to. Only the program's own two shot folders are ever pruned.
 */
#include "game/screenshot.h"

#include "platform/win32/win32.h"

#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QStandardPaths>
#include <QWidget>
#include <QWindow>

namespace kelm::screenshot {
namespace {

std::function<QDateTime()>& clockSlot()
{
    // A function-local static, so the clock exists on first use; while it is empty, now falls back
    // to local time.
    static std::function<QDateTime()> clock;
    return clock;
}

QDateTime now()
{
    return clockSlot() ? clockSlot()() : QDateTime::currentDateTime();
}

// Two shots in one millisecond must not share a file: the later one gets
// "_1", "_2", ... before the suffix.
QString freePath(const QString& folder, const QString& prefix)
{
    const QString base = folder + QLatin1Char('/') + fileName(prefix);
    if (!QFileInfo::exists(base))
        return base;
    // Takes off the four characters ".png" that fileName always ends with. If "name.png" exists,
    // this tries "name_1.png", then "name_2.png", and so on; the loop returns only when it finds a
    // free name.
    const QString stem = base.left(base.size() - 4);
    for (int i = 1;; ++i) {
        const QString candidate = stem + QStringLiteral("_%1.png").arg(i);
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
}

// A window outside the platform layer's window tree (every Qt window on this
// platform) is judged by Qt itself.
bool isKnownWindow(QWidget* window)
{
    // A zero handle means there is no native window yet; IsWindow rejects a handle that no longer
    // names a window.
    const HWND handle = reinterpret_cast<HWND>(window->internalWinId());
    return handle && IsWindow(handle);
}

bool isForeground(QWidget* window)
{
    if (!isKnownWindow(window))
        return window->isActiveWindow();
    // Compares the native handle with the system's foreground window; for a window without a
    // handle, Qt's active-window state is used instead.
    return GetForegroundWindow() == reinterpret_cast<HWND>(window->internalWinId());
}

// Pruning keeps to the program's own two folders, judged by their full paths:
// a user's folder that happens to share a name is never touched.
bool isOwnShotFolder(const QString& folder)
{
    // canonicalFilePath resolves links and relative parts and is empty for a path that does not
    // exist, so a missing folder is never pruned.
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    if (canonical.isEmpty())
        return false;
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // An empty standard location gives no candidate, so a bare "/shots" or "/KelmScreenShot" can
    // never match.
    for (const QString& own : {desktop.isEmpty() ? QString() : desktop + QStringLiteral("/KelmScreenShot"),
                               data.isEmpty() ? QString() : data + QStringLiteral("/shots")}) {
        if (!own.isEmpty() && QFileInfo(own).canonicalFilePath() == canonical)
            return true;
    }
    return false;
}

} // namespace

void setClock(std::function<QDateTime()> clock)
{
    clockSlot() = std::move(clock);
}

QString fileName(const QString& prefix)
{
    // Millisecond timestamp: the prefix "KelmTool" gives "KelmTool_yyyyMMdd_HHmmsszzz.png" with
    // the digits filled in, so names from one clock sort by time.
    return prefix + QLatin1Char('_') + now().toString(QStringLiteral("yyyyMMdd_HHmmsszzz")) +
           QStringLiteral(".png");
}

QString fallbackPath(const QString& prefix)
{
    // The data folder's "shots" is created on demand. It is used when the desktop location is
    // unknown or its shot folder cannot be made.
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/shots");
    QDir().mkpath(folder);
    return freePath(folder, prefix);
}

QString targetPath(const QString& prefix)
{
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (desktop.isEmpty()) {
        qWarning().noquote() << "[shot] khong lay duoc thu muc Desktop -> luu vao thu muc du lieu cua app";
        return fallbackPath(prefix);
    }
    const QString folder = desktop + QStringLiteral("/KelmScreenShot");
    // The isDir check also rejects a path that exists but is not a folder.
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
        qWarning().noquote()
            << QStringLiteral("[shot] khong tao duoc %1 -> luu vao thu muc du lieu cua app").arg(folder);
        return fallbackPath(prefix);
    }
    return freePath(folder, prefix);
}

// Samples a grid of about 32 by 32 points and calls the image blank when every sample equals the
// top-left pixel. For 1000 by 601 the steps are 31 columns and 18 rows, giving 33 by 34 samples. A
// null image counts as blank.
bool isBlankImage(const QPixmap& pixmap)
{
    const QImage image = pixmap.toImage();
    if (image.isNull())
        return true;
    const QRgb reference = image.pixel(0, 0);
    const int rowStep = qMax(1, image.height() / 32);
    const int colStep = qMax(1, image.width() / 32);
    for (int y = 0; y < image.height(); y += rowStep) {
        for (int x = 0; x < image.width(); x += colStep) {
            if (image.pixel(x, y) != reference)
                return false;
        }
    }
    return true;
}

// Works only in the folder of the file just written, and only when that folder is one of the two
// own folders. Files are ordered by modification time, newest first, and every PNG after the first
// 200 is removed, whoever wrote it; removals that fail are not counted.
void pruneOldShots(const QString& writtenPath)
{
    const QFileInfo written(writtenPath);
    QDir dir = written.absoluteDir();
    if (!isOwnShotFolder(dir.absolutePath()))
        return;
    const QString name = dir.dirName();
    const QFileInfoList shots =
        dir.entryInfoList({QStringLiteral("*.png")}, QDir::Files, QDir::Time); // newest first
    int removed = 0;
    for (int i = kKeptShots; i < shots.size(); ++i) {
        if (QFile::remove(shots.at(i).absoluteFilePath()))
            ++removed;
    }
    if (removed > 0)
        qInfo().noquote() << QStringLiteral("[shot] don %1 anh cu trong %2/ (giu %3 moi nhat)")
                                 .arg(removed)
                                 .arg(name)
                                 .arg(kKeptShots);
}

// Has the window paint its full content into a 32-bit top-down DIB the size of its window
// rectangle, then copies the pixels out. A null pixmap comes back for a missing, dead or
// zero-sized window, or when any step fails. Every GDI object made here is released on each path,
// and the old bitmap is selected back in before the new one is deleted.
QPixmap printWindowCapture(quint64 handle)
{
    const HWND window = reinterpret_cast<HWND>(static_cast<quintptr>(handle));
    RECT r{};
    if (!window || !IsWindow(window) || !GetWindowRect(window, &r))
        return {};
    const int w = r.right - r.left;
    const int h = r.bottom - r.top;
    if (w <= 0 || h <= 0)
        return {};

    QPixmap result;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h; // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = memory ? CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    HGDIOBJ previous = bitmap ? SelectObject(memory, bitmap) : nullptr;
    if (bitmap && bits && PrintWindow(window, memory, PW_RENDERFULLCONTENT)) {
        // GdiFlush makes queued GDI drawing reach the DIB bits before they are read.
        GdiFlush();
        // At 32 bits per pixel each row is exactly width times four bytes, so no row padding is
        // needed.
        const QImage view(static_cast<const uchar*>(bits), w, h, w * 4, QImage::Format_RGB32);
        result = QPixmap::fromImage(view.copy()); // the bits go with the DIB
    }
    if (bitmap) {
        SelectObject(memory, previous);
        DeleteObject(bitmap);
    }
    if (memory)
        DeleteDC(memory);
    if (screen)
        ReleaseDC(nullptr, screen);
    return result;
}

// On failure, returns false, puts a short reason in error when one is given, and writes no file;
// result is filled only on success.
bool capture(QWidget* widget, const CaptureOptions& options, CaptureResult* result, QString* error)
{
    auto fail = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (!widget)
        return fail(QStringLiteral("no widget"));

    QPixmap pixmap;
    // Mode 1 renders the widget through Qt and skips the foreground and blank checks; any other
    // value takes the window path.
    if (options.mode == 1) {
        pixmap = widget->grab();
    } else {
        QWidget* window = widget->window();
        if (!window)
            return fail(QStringLiteral("no top-level window"));
        if (!window->isVisible())
            return fail(QStringLiteral("window is not visible"));
        // Raising first lets the screen grab happen, since the screen is grabbed only for a
        // foreground window.
        if (options.raiseFirst) {
            window->raise();
            window->activateWindow();
        }
        const bool foreground = isForeground(window);
        if (foreground) {
            QScreen* screen = window->windowHandle() ? window->windowHandle()->screen() : nullptr;
            if (!screen)
                screen = QGuiApplication::primaryScreen();
            if (screen) {
                const QRect r = window->frameGeometry();
                // Grabs the desktop at the frame's position, so whatever is on top there is
                // captured; the foreground check is what keeps that this window.
                pixmap = screen->grabWindow(0, r.x(), r.y(), r.width(), r.height());
            }
        }
        // The fallback replaces the first pixmap only when it is itself non-null and not blank. If
        // both are blank, the blank screen grab is saved.
        if (pixmap.isNull() || isBlankImage(pixmap)) {
            // Qt renders a window the platform layer cannot print.
            const QPixmap rendered =
                isKnownWindow(window) ? printWindowCapture(quint64(window->winId())) : window->grab();
            if (!rendered.isNull() && !isBlankImage(rendered)) {
                pixmap = rendered;
                if (!foreground)
                    qWarning().noquote() << "[shot] cua so khong o tren cung -> chup qua DWM, vung game "
                                            "(Stage3D) se TRONG. Dua cua "
                                            "so len truoc roi chup lai neu can anh man game.";
            }
        }
        if (pixmap.isNull())
            return fail(QStringLiteral("grab returned nothing"));
    }

    // A path given by the caller is used as is, after its folder is created; only the default path
    // goes through the fallback folder and unique naming.
    const QString path = options.path.isEmpty() ? targetPath(QStringLiteral("KelmTool")) : options.path;
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!pixmap.save(path, "PNG"))
        return fail(QStringLiteral("cannot write ") + path);

    // Pruning runs after the save succeeds, so the new file is among the 200 kept.
    pruneOldShots(path);
    bool copied = false;
    if (options.toClipboard) {
        if (QClipboard* clipboard = QGuiApplication::clipboard()) {
            clipboard->setPixmap(pixmap, QClipboard::Clipboard);
            copied = true;
        } else {
            qWarning().noquote() << "[shot] khong lay duoc clipboard -> chi luu file";
        }
    }
    if (result) {
        result->path = path;
        result->size = pixmap.size();
        result->copiedToClipboard = copied;
    }
    return true;
}

} // namespace kelm::screenshot
