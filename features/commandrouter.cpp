/*
 * Turns one remote command object into an optional notice and a call of the handler registered
 * under its type.
 */
#include "features/commandrouter.h"

#include "features/machinenotifier.h"

#include <QDebug>

namespace kelm {

CommandRouter::CommandRouter(MachineNotifier* notifier, QObject* parent)
    : QObject(parent), m_notifier(notifier)
{
}

void CommandRouter::registerHandler(const QString& name, Handler handler)
{
    if (name.isEmpty() || !handler)
        return;
    m_handlers.insert(name, std::move(handler));
}

void CommandRouter::dispatch(const QJsonObject& cmd)
{
    // Members of the wrong type read as empty values.
    const QString id = cmd.value(QLatin1String("id")).toString();
    const QJsonObject notice = cmd.value(QLatin1String("notice")).toObject();
    const QString title = notice.value(QLatin1String("title")).toString();
    const QString message = notice.value(QLatin1String("message")).toString();
    // A notice is shown only when it has a title or a message, and it is shown even when no
    // handler runs.
    if (m_notifier && (!title.isEmpty() || !message.isEmpty()))
        m_notifier->showOnce(id, title, message, notice.value(QLatin1String("level")).toString());

    const QJsonObject action = cmd.value(QLatin1String("action")).toObject();
    // The type comes from action.type when an action object is present, otherwise from the
    // command's own type. So {"type":"x"} calls handler x with an empty payload.
    const QString name = action.isEmpty() ? cmd.value(QLatin1String("type")).toString()
                                          : action.value(QLatin1String("type")).toString();
    if (name.isEmpty() || name == QLatin1String("none"))
        return;
    const auto it = m_handlers.constFind(name);
    if (it == m_handlers.constEnd()) {
        qInfo() << "[Cmd] bo qua lenh chua dang ky:" << name;
        return;
    }
    // A copy: the handler may register or replace handlers while it runs.
    const Handler handler = it.value();
    handler(id, action.value(QLatin1String("payload")).toObject());
}

} // namespace kelm
