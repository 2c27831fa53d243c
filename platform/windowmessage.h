#pragma once

#include <QByteArray>
#include <QtGlobal>

// The Win32 window message as native event filters receive it.
namespace kelm::platform {

// Laid out as MSG: window handle, message number, wParam, lParam, time, point.
struct WindowMessage
{
    quint64 hwnd = 0;
    quint32 message = 0;
    quint64 wParam = 0;
    qint64 lParam = 0;
    quint32 time = 0;
    qint32 ptX = 0;
    qint32 ptY = 0;
};

// The event type Qt gives native window messages.
constexpr const char kWindowMessageEventType[] = "windows_generic_MSG";

// Qt gives window messages under two event types, whether they came through a
// window or straight from the dispatcher.
inline bool isWindowMessageEvent(const QByteArray& eventType)
{
    return eventType == kWindowMessageEventType || eventType == "windows_dispatcher_MSG";
}

constexpr quint32 kWmGetObject = 0x003D;
constexpr qint32 kObjIdWindow = 0;
constexpr qint32 kObjIdClient = -4;
constexpr qint32 kUiaRootObjectId = -25;

} // namespace kelm::platform
