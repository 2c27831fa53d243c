#pragma once

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

namespace kelm {

class MachineNotifier;

// Remote commands from the MQTT channel: shows the command's notice once per
// machine and runs the handler registered under the command's type.
class CommandRouter : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<void(const QString& id, const QJsonObject& payload)>;

    explicit CommandRouter(MachineNotifier* notifier, QObject* parent = nullptr);

    // An empty name or handler is ignored; a later handler replaces an earlier one.
    void registerHandler(const QString& name, Handler handler);
    bool hasHandler(const QString& name) const { return m_handlers.contains(name); }

public slots:
    void dispatch(const QJsonObject& cmd);

private:
    QHash<QString, Handler> m_handlers;
    MachineNotifier* m_notifier = nullptr;
};

} // namespace kelm
