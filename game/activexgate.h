#pragma once

#include <QString>

namespace kelm {

class TarnaxWidget;

// What the ActiveX game session needs of the game channel, which lives a
// layer above: switching the channel's gate to the control and back, and the
// movie's FlashCalls by the names the movie uses.
class ActiveXGate
{
public:
    virtual ~ActiveXGate() = default;

    // The control's widget when an entry starts, null when it stops.
    virtual void setActiveXWidget(TarnaxWidget* widget) = 0;
    // "_zv_invoke": the answer comes later through the widget's CallFunction.
    virtual void invoke(const QString& callId, const QString& method, const QString& argsJson) = 0;
    // "_zv_invoke_sync" and "_zv_describe": script-safe JSON text.
    virtual QString invokeSync(const QString& method, const QString& argsJson) = 0;
    virtual QString describe() const = 0;
    // "_tool_client_msg": one message of the older protocol.
    virtual void onGameMsg(const QString& json) = 0;
    // "printLog" and "requestMemoryDump".
    virtual void log(const QString& owner, const QString& content, const QString& level) = 0;
    virtual void requestMemoryDump(const QString& reason, const QString& statsJson) = 0;
};

} // namespace kelm
