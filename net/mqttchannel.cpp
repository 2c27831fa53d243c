#include "net/mqttchannel.h"

#include "core/deviceinfo.h"
#include "core/outsidejson.h"
#include "net/mqtt/mqttclient.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QUuid>

namespace kelm {
namespace {

// Seen ids kept; past this the oldest is forgotten first.
constexpr int kMaxSeenIds = 1024;
// Bounds the wait for a SUBACK when keep-alive is off, as the client bounds
// its other waits.
constexpr int kFallbackSubackMs = 30000;

} // namespace

QString mqttBrokerUrl(const QString& backendBaseUrl)
{
    const QUrl base(backendBaseUrl, QUrl::TolerantMode);
    QString host = base.host(QUrl::FullyDecoded);
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    // Keep a port the base URL names, so a backend off the default port
    // still finds its broker.
    const QString port = base.port() >= 0 ? QStringLiteral(":%1").arg(base.port()) : QString();
    return QStringLiteral("wss://") + host + port + QStringLiteral("/mqtt");
}

bool mqttLibraryAvailable()
{
    return true;
}

MqttChannel::MqttChannel(const DeviceInfo* device, const QString& brokerUrl)
    : m_device(device), m_brokerUrl(brokerUrl), m_libraryProbe(&mqttLibraryAvailable)
{
}

MqttChannel::~MqttChannel() = default;

void MqttChannel::start(const QString& key, const QString& token)
{
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, key, token] { applyCredentials(key, token); }, Qt::QueuedConnection);
        return;
    }
    applyCredentials(key, token);
}

QString MqttChannel::commandTopic(const QString& key)
{
    return QStringLiteral("kelm/cmd/") + key;
}

bool MqttChannel::isConnected() const
{
    return m_client && m_client->isConnectedToHost();
}

int MqttChannel::reconnectIntervalMs() const
{
    return m_reconnectTimer ? m_reconnectTimer->interval() : -1;
}

bool MqttChannel::reconnectPending() const
{
    return m_reconnectTimer && m_reconnectTimer->isActive();
}

void MqttChannel::applyCredentials(const QString& key, const QString& token)
{
    const QString k = key.trimmed().toLower();
    if (k.isEmpty() || token.isEmpty())
        return;
    if (!m_libraryProbe || !m_libraryProbe()) {
        if (!m_libraryMissingLogged) {
            qWarning().noquote()
                << "[MqttChannel] Qt5Qmqtt DLL khong nap duoc (SmartScreen chan / thieu file)"
                << "-> TAT kenh push MQTT, app van chay binh thuong";
            m_libraryMissingLogged = true;
        }
        return;
    }
    ensureClient();
    const bool connected = m_client->isConnectedToHost();
    if (k == m_key && token == m_token && connected)
        return;
    if (k == m_key && connected) {
        // The live session stays; the new password counts from the next connect.
        m_token = token;
        m_client->setPassword(m_token.toUtf8());
        return;
    }
    if (!m_topic.isEmpty() && m_topic != commandTopic(k)) {
        if (connected) {
            qInfo().noquote() << "[MqttChannel] doi key -> unsubscribe topic cu" << m_topic;
            m_client->unsubscribe(m_topic);
        }
        m_topic.clear();
    }
    m_key = k;
    m_token = token;
    m_client->setUsername(m_key);
    m_client->setPassword(m_token.toUtf8());
    if (m_client->isConnectedToHost())
        m_client->disconnectFromHost();
    m_reconnectTimer->stop();
    m_reconnectDelayMs = m_timing.reconnectInitialMs;
    m_client->connectToHost();
}

void MqttChannel::ensureClient()
{
    if (m_client)
        return;
    // No Origin header; certificates are checked by the process's TLS policy.
    m_client = new mqtt::Client(m_brokerUrl, QString(), QWebSocketProtocol::Version13,
                                QSslConfiguration::defaultConfiguration(), this);
    const QString machineId = m_device ? m_device->machineId : QString();
    m_client->setClientId(
        QStringLiteral("kelm-%1-%2").arg(machineId, QUuid::createUuid().toString(QUuid::WithoutBraces)));
    m_client->setKeepAlive(m_timing.keepAliveSeconds);
    m_client->setCleanSession(false);

    m_reconnectTimer = new QTimer(this);
    m_reconnectTimer->setSingleShot(true);
    connect(m_reconnectTimer, &QTimer::timeout, this, [this] {
        if (!m_client || m_key.isEmpty())
            return;
        if (!m_client->isConnectedToHost())
            m_client->connectToHost();
        else if (m_topic.isEmpty())
            subscribeCommandTopic();
    });
    m_subackTimer = new QTimer(this);
    m_subackTimer->setSingleShot(true);
    connect(m_subackTimer, &QTimer::timeout, this, &MqttChannel::onSubackOverdue);

    connect(m_client, &mqtt::Client::connected, this, &MqttChannel::onConnected);
    connect(m_client, &mqtt::Client::received, this, &MqttChannel::onReceived);
    connect(m_client, &mqtt::Client::disconnected, this, &MqttChannel::onDisconnected);
    connect(m_client, &mqtt::Client::subscribed, this, &MqttChannel::onSubscribed);
    connect(m_client, &mqtt::Client::error, this, &MqttChannel::onClientError);
    connect(m_client, &mqtt::Client::publishDropped, this, [](const QString& topic, qint64 bytes) {
        qWarning().noquote() << "[MqttChannel] BO QUA goi tin qua lon:" << topic << bytes << "byte";
    });
}

void MqttChannel::onConnected()
{
    m_reconnectDelayMs = m_timing.reconnectInitialMs;
    if (m_key.isEmpty())
        return;
    subscribeCommandTopic();
}

void MqttChannel::subscribeCommandTopic()
{
    // Empty until the broker grants it: a refusal leaves the session up with
    // nothing subscribed, and only the back-off asks again.
    m_topic.clear();
    m_client->subscribe(commandTopic(m_key), 1);
    // Bounded as the client bounds a PINGRESP: a broker that never answers
    // would otherwise leave the channel deaf for the whole session.
    const int keepAliveMs = m_client->keepAlive() * 1000;
    m_subackTimer->start(keepAliveMs > 0 ? keepAliveMs : kFallbackSubackMs);
}

void MqttChannel::onSubscribed(const QString& topic)
{
    // A late SUBACK for an earlier try grants all the same.
    if (m_key.isEmpty() || topic != commandTopic(m_key) || topic == m_topic)
        return;
    m_topic = topic;
    m_reconnectTimer->stop(); // a retry still waiting has nothing to ask
    // A granted subscription is a healthy session, as a CONNACK is.
    m_reconnectDelayMs = m_timing.reconnectInitialMs;
    qInfo().noquote() << "[MqttChannel] connected + subscribed" << m_topic;
}

void MqttChannel::onSubackOverdue()
{
    // Not granted in time counts as refused; a granted topic has nothing left
    // to ask. Only its own session awaits it: a later attempt still
    // connecting is not cut short.
    if (isConnected())
        scheduleReconnect();
}

void MqttChannel::onReceived(const mqtt::Message& message)
{
    const QString expected = commandTopic(m_key);
    if (m_key.isEmpty() || message.topic() != expected) {
        qWarning().noquote() << "[MqttChannel] BO QUA goi tin sai topic:" << message.topic()
                             << "(dang dung:" << expected << ")";
        return;
    }
    bool isObject = false;
    const QJsonObject cmd = outsidejson::readObject(message.payload(), &isObject);
    if (!isObject)
        return;
    const QString id = cmd.value(QStringLiteral("id")).toString();
    if (id.isEmpty() || m_seenIds.contains(id))
        return;
    // Forgetting only the oldest: a resent command (a retained one, a QoS 1
    // redelivery) is one seen lately, and must not act twice.
    if (m_seenOrder.size() >= kMaxSeenIds)
        m_seenIds.remove(m_seenOrder.dequeue());
    m_seenIds.insert(id);
    m_seenOrder.enqueue(id);
    emit commandReceived(cmd);
}

void MqttChannel::onDisconnected()
{
    qInfo().noquote() << "[MqttChannel] disconnected -> hen reconnect";
    scheduleReconnect();
}

void MqttChannel::onClientError()
{
    ++m_errorCount;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (m_lastErrorLogMs != 0 && now - m_lastErrorLogMs < m_timing.errorLogWindowMs) {
        scheduleReconnect();
        return;
    }
    qWarning().noquote() << "[MqttChannel] error (gop" << m_errorCount << "loi)";
    m_lastErrorLogMs = now;
    m_errorCount = 0;
    scheduleReconnect();
}

void MqttChannel::scheduleReconnect()
{
    if (!m_reconnectTimer || m_key.isEmpty() || m_reconnectTimer->isActive())
        return;
    // A live session needs the timer only while its command topic is refused.
    if (m_client && m_client->isConnectedToHost() && !m_topic.isEmpty())
        return;
    int delay = m_reconnectDelayMs;
    if (delay < m_timing.reconnectInitialMs) {
        delay = m_timing.reconnectInitialMs;
        m_reconnectDelayMs = delay;
    }
    const int spread = delay * 30 / 100;
    const int jitter = QRandomGenerator::global()->bounded(-spread, spread + 1);
    m_reconnectTimer->start(qMax(delay + jitter, m_timing.reconnectFloorMs));
    m_reconnectDelayMs = qMin(delay * 2, m_timing.reconnectMaxMs);
}

} // namespace kelm
