#pragma once

#include <QDateTime>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <functional>

class QWidget;

// Screenshots of the main window (or one widget) into PNG files in
// "KelmScreenShot" on the desktop, with the data folder's "shots" as the
// fallback; both folders are kept at the 200 newest images.
namespace kelm::screenshot {

struct CaptureOptions
{
    // 0: the widget's top-level window; 1: only the widget itself.
    int mode = 0;
    // Empty: a new file from targetPath with the prefix "KelmTool".
    QString path;
    bool raiseFirst = false;
    bool toClipboard = false;
};

struct CaptureResult
{
    QString path;
    QSize size;
    bool copiedToClipboard = false;
};

constexpr int kKeptShots = 200;

bool capture(QWidget* widget, const CaptureOptions& options, CaptureResult* result = nullptr,
             QString* error = nullptr);
// A path for a new file; never the path of a file that already exists.
QString targetPath(const QString& prefix);
QString fallbackPath(const QString& prefix);
QString fileName(const QString& prefix);
QPixmap printWindowCapture(quint64 window);
bool isBlankImage(const QPixmap& pixmap);
void pruneOldShots(const QString& writtenPath);

// The clock of the file names; tests pin it. An empty function restores the
// local time.
void setClock(std::function<QDateTime()> clock);

} // namespace kelm::screenshot
