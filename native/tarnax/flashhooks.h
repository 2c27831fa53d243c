#pragma once

// The records and interfaces through which the tarnax library consults the
// program: one declaration for both sides.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace kelm {

// One request of the Flash module, put to the program's filter.
struct FlashRequest
{
    QString url;    // in: as requested; out: the URL to use
    QString source; // "wininet" or "urlmon"
    QString verb;   // WinINet: "GET" when none was given; empty for URL monikers
    QList<QPair<QString, QString>> extraHeaders;
    QByteArray body; // not empty on return: the answer, served without network
    bool blocked = false;
};

class FlashRequestFilter
{
public:
    virtual ~FlashRequestFilter() = default;
    // On the Flash module's network threads, several at once; may throw.
    virtual void filterRequest(FlashRequest& request) = 0;
    // A filter-supplied body was handed to Flash; must not throw.
    virtual void onServed(const QString& url) = 0;
};

// One top-level entry of Flash's right-click menu.
struct FlashMenuItem
{
    quint32 id = 0;
    QString text;
    bool separator = false;
    bool hasSubmenu = false;
    bool disabled = false;
    bool checked = false;
};

class FlashContextMenuHandler
{
public:
    virtual ~FlashContextMenuHandler() = default;
    // The command id for Flash (0: none chosen), or negative to let Flash
    // show its own menu.
    virtual int showMenu(const QList<FlashMenuItem>& items, int x, int y) = 0;
};

} // namespace kelm
