#include "../mqtt/testtls.h"
#include "../support/mosquittobroker.h"
#include "../support/testutil.h"
#include "core/deviceinfo.h"
#include "net/mqtt/mqttclient.h"
#include "net/mqttchannel.h"

#include <QPointer>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

#include <memory>

using kelm::MqttChannel;
using kelmtest::MosquittoBroker;

namespace {

const QVector<MosquittoBroker::User> kUsers = {
    {"devkey", "tok-1", {"kelm/cmd/devkey"}, {}},
    {"otherkey", "tok-2", {"kelm/cmd/otherkey"}, {}},
    {"backend", "backend-pass", {}, {"kelm/cmd/#"}},
};

QString closedPortUrl()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return QStringLiteral("wss://127.0.0.1:%1/mqtt").arg(probe.serverPort());
}

kelm::mqtt::Message message(const QString& topic, const QByteArray& payload)
{
    return kelm::mqtt::Message(1, topic, payload, 1);
}

void deliver(MqttChannel& ch, const kelm::mqtt::Message& m)
{
    QVERIFY(
        QMetaObject::invokeMethod(&ch, "onReceived", Qt::DirectConnection, Q_ARG(kelm::mqtt::Message, m)));
}

bool publish(MosquittoBroker& b, const QString& key, const QByteArray& payload)
{
    return b.publish(MqttChannel::commandTopic(key), payload, "backend", "backend-pass");
}

MqttChannel::Timing fastTiming()
{
    MqttChannel::Timing t;
    t.reconnectInitialMs = 50;
    t.reconnectMaxMs = 800;
    t.reconnectFloorMs = 10;
    t.errorLogWindowMs = 200;
    return t;
}

// What the channel's state was as it handled a refusal.
struct Refusal
{
    QString topic;
    bool retryPending;
    int nextDelay;
};

// A broker written out by hand for what mosquitto never does: leave a
// SUBSCRIBE unanswered, refuse and then grant in one session, stall a
// connection. Speaks TLS with a certificate this process trusts, answers
// every CONNECT and PINGREQ, and each SUBSCRIBE as the test says. Serves one
// connection at a time.
class ScriptedBroker : public QTcpServer
{
    Q_OBJECT
public:
    // What a TCP connection gets: MQTT, a close at once, or nothing at all.
    enum class Mode { Serve, Close, Stall };
    struct Subscribe
    {
        int connection; // from 1
        quint16 id;
    };

    explicit ScriptedBroker(const testtls::Tls* tls)
        : m_tls(tls), m_ws(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode)
    {
        connect(&m_ws, &QWebSocketServer::newConnection, this, &ScriptedBroker::serve);
        listen(QHostAddress::LocalHost, 0);
    }
    QString url() const { return QStringLiteral("wss://127.0.0.1:%1/mqtt").arg(serverPort()); }

    static QByteArray suback(quint16 id, quint8 code)
    {
        return QByteArray::fromHex("9003") + char(id >> 8) + char(id & 0xff) + char(code);
    }
    QList<quint16> idsOn(int connection) const
    {
        QList<quint16> ids;
        for (const Subscribe& s : subscribes)
            if (s.connection == connection)
                ids << s.id;
        return ids;
    }
    void drop()
    {
        if (m_socket)
            m_socket->abort();
    }

    // By the connection's number, from 1.
    std::function<Mode(int)> mode = [](int) { return Mode::Serve; };
    // The bytes answering a SUBSCRIBE, given the ids asked on its connection
    // so far (its own last); nothing when empty.
    std::function<QByteArray(const QList<quint16>&)> answer = [](const QList<quint16>& ids) {
        return suback(ids.last(), 0x01);
    };
    // How long each answer to a SUBSCRIBE is held back.
    int answerDelayMs = 0;

    int connections = 0;
    int pings = 0;
    QList<Subscribe> subscribes;
    QList<int> packetTypes; // of every packet received, in order

signals:
    void accepted();
    void subscribeReceived();

protected:
    void incomingConnection(qintptr descriptor) override
    {
        const Mode m = mode(++connections);
        emit accepted();
        if (m == Mode::Serve) {
            m_ws.handleConnection(testtls::serverSocket(descriptor, m_tls, this));
            return;
        }
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        if (m == Mode::Close) {
            socket->abort();
            socket->deleteLater();
        }
    }

private:
    void serve()
    {
        QWebSocket* ws = m_ws.nextPendingConnection();
        ws->setParent(this);
        m_socket = ws;
        const int connection = connections;
        auto input = std::make_shared<QByteArray>();
        connect(ws, &QWebSocket::binaryMessageReceived, this, [=](const QByteArray& bytes) {
            *input += bytes;
            quint8 header = 0;
            QByteArray body;
            while (takePacket(input.get(), &header, &body))
                handle(ws, connection, header, body);
        });
    }

    void handle(QWebSocket* ws, int connection, quint8 header, const QByteArray& body)
    {
        packetTypes << (header >> 4);
        switch (header >> 4) {
        case 1: // CONNECT
            ws->sendBinaryMessage(QByteArray::fromHex("20020000"));
            break;
        case 8: { // SUBSCRIBE
            subscribes << Subscribe{connection, quint16(quint8(body.at(0)) << 8 | quint8(body.at(1)))};
            emit subscribeReceived();
            const QByteArray reply = answer(idsOn(connection));
            if (reply.isEmpty())
                break;
            if (answerDelayMs > 0)
                QTimer::singleShot(answerDelayMs, ws, [ws, reply] { ws->sendBinaryMessage(reply); });
            else
                ws->sendBinaryMessage(reply);
            break;
        }
        case 12: // PINGREQ
            ++pings;
            ws->sendBinaryMessage(QByteArray::fromHex("d000"));
            break;
        default:
            break;
        }
    }

    // One whole packet off the front of `input`.
    static bool takePacket(QByteArray* input, quint8* header, QByteArray* body)
    {
        int length = 0;
        int pos = 1;
        for (int shift = 0;; shift += 7, ++pos) {
            if (pos >= input->size() || pos > 4)
                return false;
            length |= (quint8(input->at(pos)) & 0x7f) << shift;
            if (!(quint8(input->at(pos)) & 0x80))
                break;
        }
        if (input->size() < pos + 1 + length)
            return false;
        *header = quint8(input->at(0));
        *body = input->mid(pos + 1, length);
        input->remove(0, pos + 1 + length);
        return true;
    }

    const testtls::Tls* m_tls;
    QWebSocketServer m_ws;
    QPointer<QWebSocket> m_socket;
};

// A scripted broker whose certificate this process trusts.
struct ScriptedRig
{
    bool start()
    {
        if (!dir.isValid() || !testtls::makeTls(dir.path(), &tls))
            return false;
        MosquittoBroker::trustTestCa(tls.certificate);
        broker = std::make_unique<ScriptedBroker>(&tls);
        return broker->isListening();
    }

    QTemporaryDir dir;
    testtls::Tls tls;
    std::unique_ptr<ScriptedBroker> broker;
};

// A started broker and a channel to it, with its commands and log recorded.
struct Rig
{
    bool start(const kelm::DeviceInfo* device, const MqttChannel::Timing& timing = {})
    {
        if (!broker.startTrusted(kUsers))
            return false;
        ch = std::make_unique<MqttChannel>(device, broker.wssUrl());
        ch->setTiming(timing);
        commands = std::make_unique<QSignalSpy>(ch.get(), &MqttChannel::commandReceived);
        return true;
    }

    MosquittoBroker broker;
    kelmtest::MessageCapture cap;
    std::unique_ptr<MqttChannel> ch;
    std::unique_ptr<QSignalSpy> commands;
};

} // namespace

class TestMqttChannel : public QObject
{
    Q_OBJECT
private:
    kelm::DeviceInfo m_device{QStringLiteral("MACHINE-1"), QString(), QString()};

    // A channel on a started broker, connected and subscribed with the key.
    bool startSubscribed(MqttChannel& ch, const QString& key, const QString& token)
    {
        ch.start(key, token);
        if (!ch.client())
            return false;
        QSignalSpy subscribed(ch.client(), &kelm::mqtt::Client::subscribed);
        return subscribed.wait(10000);
    }

private slots:
    void brokerUrl_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("url");
        QTest::newRow("plain") << "https://api.example.com"
                               << "wss://api.example.com/mqtt";
        QTest::newRow("path dropped") << "https://api.example.com/v1/"
                                      << "wss://api.example.com/mqtt";
        QTest::newRow("port kept") << "https://api.example.com:8443/v1"
                                   << "wss://api.example.com:8443/mqtt";
        QTest::newRow("user info dropped") << "https://u:p@Api.Example.com"
                                           << "wss://api.example.com/mqtt";
        QTest::newRow("encoded host") << "https://ap%69.example.com"
                                      << "wss://api.example.com/mqtt";
        QTest::newRow("ipv6") << "https://[::1]:9443"
                              << "wss://[::1]:9443/mqtt";
        QTest::newRow("empty") << ""
                               << "wss:///mqtt";
    }
    void brokerUrl()
    {
        QFETCH(QString, base);
        QFETCH(QString, url);
        QCOMPARE(kelm::mqttBrokerUrl(base), url);
        QCOMPARE(MqttChannel::commandTopic("abc"), QStringLiteral("kelm/cmd/abc"));
    }

    void emptyCredentialsIgnored()
    {
        MqttChannel ch(&m_device, closedPortUrl());
        ch.start("  ", "token");
        ch.start("key", "");
        QVERIFY(!ch.client());
        QVERIFY(ch.key().isEmpty());
    }

    void missingLibraryWarnsOnce()
    {
        kelmtest::MessageCapture cap;
        MqttChannel ch(&m_device, closedPortUrl());
        ch.setLibraryProbe([] { return false; });
        ch.start("key", "token");
        ch.start("key", "token");
        QCOMPARE(
            cap.count(
                "[MqttChannel] Qt5Qmqtt DLL khong nap duoc (SmartScreen chan / thieu file) -> TAT kenh push "
                "MQTT, app van chay binh thuong"),
            1);
        QVERIFY(!ch.client());
    }

    void clientErrorsAreThrottled()
    {
        kelmtest::MessageCapture cap;
        MqttChannel ch(&m_device, closedPortUrl());
        ch.setTiming(fastTiming());
        for (int i = 0; i < 3; ++i)
            QVERIFY(QMetaObject::invokeMethod(&ch, "onClientError"));
        QCOMPARE(cap.count("[MqttChannel] error (gop"), 1);
        QCOMPARE(cap.count("[MqttChannel] error (gop 1 loi)"), 1);
        QTest::qWait(250);
        QVERIFY(QMetaObject::invokeMethod(&ch, "onClientError"));
        QCOMPARE(cap.count("[MqttChannel] error (gop"), 2);
        QCOMPARE(cap.count("[MqttChannel] error (gop 3 loi)"), 1);
    }

    void commandsFilteredAndDeduplicated()
    {
        kelmtest::MessageCapture cap;
        MqttChannel ch(&m_device, closedPortUrl());
        ch.start(" DevKey ", "token");
        QCOMPARE(ch.key(), QStringLiteral("devkey"));
        QSignalSpy commands(&ch, &MqttChannel::commandReceived);

        deliver(ch, message("kelm/cmd/otherkey", R"({"id":"x1"})"));
        QCOMPARE(commands.count(), 0);
        QCOMPARE(
            cap.count(
                "[MqttChannel] BO QUA goi tin sai topic: kelm/cmd/otherkey (dang dung: kelm/cmd/devkey )"),
            1);
        deliver(ch, message("kelm/cmd/DevKey", R"({"id":"x1"})")); // topics compare exactly
        QCOMPARE(commands.count(), 0);

        const int warnings = cap.lines().size();
        deliver(ch, message("kelm/cmd/devkey", "not json"));
        deliver(ch, message("kelm/cmd/devkey", "[1,2]"));
        deliver(ch, message("kelm/cmd/devkey", R"({"id":5})"));
        deliver(ch, message("kelm/cmd/devkey", R"({"id":""})"));
        deliver(ch, message("kelm/cmd/devkey", R"({"type":"x"})"));
        QCOMPARE(commands.count(), 0);
        QCOMPARE(cap.lines().size(), warnings); // dropped silently

        deliver(ch, message("kelm/cmd/devkey", R"({"id":"c1","type":"notice","payload":{"a":1}})"));
        deliver(ch, message("kelm/cmd/devkey", R"({"id":"c1","type":"other"})"));
        QCOMPARE(commands.count(), 1);
        const QJsonObject cmd = commands.first().at(0).toJsonObject();
        QCOMPARE(cmd.value("type").toString(), QStringLiteral("notice"));
        QCOMPARE(cmd.value("payload").toObject().value("a").toInt(), 1);
    }

    // 1,024 ids are kept; past that the oldest goes first, one at a time.
    void seenIdsForgetOldestFirst()
    {
        MqttChannel ch(&m_device, closedPortUrl());
        ch.start("devkey", "token");
        QSignalSpy commands(&ch, &MqttChannel::commandReceived);
        auto send = [&ch](const QString& id) {
            deliver(ch, message("kelm/cmd/devkey", QStringLiteral(R"({"id":"%1"})").arg(id).toUtf8()));
        };
        for (int i = 0; i < 1024; ++i)
            send(QStringLiteral("n%1").arg(i));
        QCOMPARE(commands.count(), 1024);
        send("n0");
        QCOMPARE(commands.count(), 1024); // all still remembered

        send("n1024"); // one past the bound: n0 goes
        QCOMPARE(commands.count(), 1025);
        for (const char* id : {"n1", "n1022", "n1023", "n1024"})
            send(id);
        QCOMPARE(commands.count(), 1025); // seen lately, refused
        send("n0");
        QCOMPARE(commands.count(), 1026); // the oldest was forgotten
        send("n1");                       // n0 came back in; n1 is the oldest one forgotten
        QCOMPARE(commands.count(), 1027);
        send("n2");
        QCOMPARE(commands.count(), 1028);
        send("n1023");
        QCOMPARE(commands.count(), 1028);
    }

    void firstReconnectWithProductionTiming()
    {
        MqttChannel ch(&m_device, closedPortUrl());
        ch.start("devkey", "token");
        QTRY_VERIFY(ch.reconnectPending());
        QVERIFY(ch.reconnectIntervalMs() >= 1400 && ch.reconnectIntervalMs() <= 2600);
        QCOMPARE(ch.reconnectDelayMs(), 4000);
    }

    void reconnectBackoff()
    {
        MqttChannel ch(&m_device, closedPortUrl());
        ch.setTiming(fastTiming());
        ch.start("devkey", "token");
        // Read as each failed attempt has been handled, not sampled later: a
        // busy machine may run several attempts between two looks.
        QList<QPair<int, int>> seen; // next delay, wait just scheduled
        connect(ch.client(), &kelm::mqtt::Client::error, this,
                [&] { seen << qMakePair(ch.reconnectDelayMs(), ch.reconnectIntervalMs()); });
        QTRY_VERIFY_WITH_TIMEOUT(seen.size() >= 5, 60000);
        // Each failed attempt doubles the delay up to the cap, each wait within 30 %.
        const QList<int> delays{50, 100, 200, 400, 800};
        for (int i = 0; i < delays.size(); ++i) {
            const int delay = delays.at(i);
            QCOMPARE(seen.at(i).first, qMin(delay * 2, 800));
            const int interval = seen.at(i).second;
            QVERIFY2(interval >= delay * 7 / 10 && interval <= delay * 13 / 10,
                     qPrintable(QString::number(interval)));
        }
        QTRY_VERIFY_WITH_TIMEOUT(ch.reconnectPending(), 60000);
    }

    void commandsFromBroker()
    {
        Rig rig;
        QVERIFY2(rig.start(&m_device), qPrintable(rig.broker.errorText()));
        QVERIFY(startSubscribed(*rig.ch, "  DEVKEY\t", "tok-1"));
        QCOMPARE(rig.ch->client()->username(), QStringLiteral("devkey"));
        QCOMPARE(rig.ch->topic(), QStringLiteral("kelm/cmd/devkey"));
        QVERIFY(rig.ch->client()->clientId().startsWith("kelm-MACHINE-1-"));
        QCOMPARE(rig.ch->client()->clientId().size(), int(strlen("kelm-MACHINE-1-")) + 36);
        QCOMPARE(rig.ch->client()->keepAlive(), 45);
        QVERIFY(!rig.ch->client()->cleanSession());
        QCOMPARE(rig.cap.count("[MqttChannel] connected + subscribed kelm/cmd/devkey"), 1);

        QVERIFY(publish(rig.broker, "devkey", R"({"id":"a","type":"t"})"));
        QVERIFY(publish(rig.broker, "devkey", R"({"id":"a","type":"t"})"));
        QVERIFY(publish(rig.broker, "devkey", R"({"id":"b","type":"t"})"));
        QTRY_COMPARE(rig.commands->count(), 2);
        QTest::qWait(100);
        QCOMPARE(rig.commands->count(), 2);
        QCOMPARE(rig.commands->at(0).at(0).toJsonObject().value("id").toString(), QStringLiteral("a"));
        QCOMPARE(rig.commands->at(1).at(0).toJsonObject().value("id").toString(), QStringLiteral("b"));
    }

    void credentialChanges()
    {
        Rig rig;
        QVERIFY2(rig.start(&m_device), qPrintable(rig.broker.errorText()));
        QVERIFY(startSubscribed(*rig.ch, "devkey", "tok-1"));
        QSignalSpy connected(rig.ch->client(), &kelm::mqtt::Client::connected);
        QSignalSpy disconnected(rig.ch->client(), &kelm::mqtt::Client::disconnected);

        rig.ch->start("devkey", "tok-1");   // nothing changes
        rig.ch->start("DevKey", "tok-new"); // only the password
        QVERIFY(rig.ch->isConnected());
        QCOMPARE(rig.ch->client()->password(), QByteArray("tok-new"));
        QCOMPARE(disconnected.count(), 0);

        QSignalSpy subscribed(rig.ch->client(), &kelm::mqtt::Client::subscribed);
        rig.ch->start("OtherKey", "tok-2");
        QCOMPARE(rig.cap.count("[MqttChannel] doi key -> unsubscribe topic cu kelm/cmd/devkey"), 1);
        QCOMPARE(disconnected.count(), 1);
        QVERIFY(rig.ch->topic().isEmpty()); // until the broker accepts the new session
        QVERIFY(subscribed.wait(10000));
        QCOMPARE(subscribed.first().at(0).toString(), QStringLiteral("kelm/cmd/otherkey"));
        QCOMPARE(connected.count(), 1);
        QCOMPARE(rig.ch->client()->username(), QStringLiteral("otherkey"));
        QVERIFY(publish(rig.broker, "otherkey", R"({"id":"k2"})"));
        QTRY_COMPARE(rig.commands->count(), 1);
    }

    void brokerRestartReconnects()
    {
        Rig rig;
        QVERIFY2(rig.start(&m_device, fastTiming()), qPrintable(rig.broker.errorText()));
        QVERIFY(startSubscribed(*rig.ch, "devkey", "tok-1"));
        QSignalSpy subscribed(rig.ch->client(), &kelm::mqtt::Client::subscribed);

        rig.broker.kill();
        QTRY_COMPARE(rig.cap.count("[MqttChannel] disconnected -> hen reconnect"), 1);
        // Failed attempts back off to the cap.
        QTRY_COMPARE_WITH_TIMEOUT(rig.ch->reconnectDelayMs(), 800, 5000);
        QVERIFY(rig.cap.count("[MqttChannel] error (gop") >= 1);
        QVERIFY(rig.broker.restart());
        QVERIFY(subscribed.wait(10000));
        QCOMPARE(rig.ch->reconnectDelayMs(), 50); // reset by the new session
        QVERIFY(publish(rig.broker, "devkey", R"({"id":"after"})"));
        QTRY_COMPARE(rig.commands->count(), 1);
    }

    // The broker refuses the command topic until its rules allow it; the
    // session stays, and the channel asks again with its back-off.
    void refusedSubscriptionIsTriedAgain()
    {
        MosquittoBroker broker;
        const MosquittoBroker::User noRules{"devkey", "tok-1", {}, {}};
        QVERIFY2(broker.startTrusted({noRules, kUsers.last()}, MosquittoBroker::Rules::OnSubscribe),
                 qPrintable(broker.errorText()));
        QList<Refusal> refusals; // read as each refusal has been handled
        MqttChannel ch(&m_device, broker.wssUrl());
        ch.setTiming(fastTiming());
        ch.start("devkey", "tok-1");
        QSignalSpy commands(&ch, &MqttChannel::commandReceived);
        QSignalSpy disconnected(ch.client(), &kelm::mqtt::Client::disconnected);
        QSignalSpy subscribed(ch.client(), &kelm::mqtt::Client::subscribed);
        connect(ch.client(), &kelm::mqtt::Client::error, this, [&](kelm::mqtt::ClientError e) {
            if (e == kelm::mqtt::MqttSubscriptionRefusedError)
                refusals << Refusal{ch.topic(), ch.reconnectPending(), ch.reconnectDelayMs()};
        });
        QTRY_VERIFY_WITH_TIMEOUT(refusals.size() >= 3, 60000);
        QCOMPARE(disconnected.count(), 0); // all in the first session
        for (int i = 0; i < 3; ++i) {
            QVERIFY(refusals.at(i).topic.isEmpty());
            QVERIFY(refusals.at(i).retryPending);
            QCOMPARE(refusals.at(i).nextDelay, 100 << i); // waits of 50, 100, 200 ms
        }

        QVERIFY2(broker.allowRead("devkey", "kelm/cmd/devkey"), qPrintable(broker.errorText()));
        QVERIFY(subscribed.wait(60000));
        QCOMPARE(subscribed.first().at(0).toString(), QStringLiteral("kelm/cmd/devkey"));
        QCOMPARE(ch.topic(), QStringLiteral("kelm/cmd/devkey"));
        QVERIFY(publish(broker, "devkey", R"({"id":"granted"})"));
        QTRY_COMPARE(commands.count(), 1);
    }

    // Granted in one session and refused in a later one: the earlier
    // session's topic is not kept, or nothing would ever be asked again.
    void refusalInLaterSessionIsTriedAgain()
    {
        MosquittoBroker broker;
        QVERIFY2(broker.startTrusted(kUsers, MosquittoBroker::Rules::OnSubscribe),
                 qPrintable(broker.errorText()));
        MqttChannel ch(&m_device, broker.wssUrl());
        ch.setTiming(fastTiming());
        QVERIFY(startSubscribed(ch, "devkey", "tok-1"));
        QCOMPARE(ch.topic(), QStringLiteral("kelm/cmd/devkey"));
        QList<Refusal> refusals;
        connect(ch.client(), &kelm::mqtt::Client::error, this, [&](kelm::mqtt::ClientError e) {
            if (e == kelm::mqtt::MqttSubscriptionRefusedError)
                refusals << Refusal{ch.topic(), ch.reconnectPending(), ch.reconnectDelayMs()};
        });
        QSignalSpy disconnected(ch.client(), &kelm::mqtt::Client::disconnected);
        QSignalSpy subscribed(ch.client(), &kelm::mqtt::Client::subscribed);

        QVERIFY2(broker.denyRead("devkey", "kelm/cmd/devkey"), qPrintable(broker.errorText()));
        broker.stop();
        QVERIFY2(broker.restart(), qPrintable(broker.errorText()));
        QTRY_VERIFY_WITH_TIMEOUT(!refusals.isEmpty(), 60000);
        QVERIFY(disconnected.count() >= 1);
        QVERIFY(refusals.first().topic.isEmpty());
        QVERIFY(refusals.first().retryPending);
        QTRY_VERIFY_WITH_TIMEOUT(refusals.size() >= 2, 60000); // asked again
        for (const Refusal& r : refusals) {
            QVERIFY(r.topic.isEmpty());
            QVERIFY(r.retryPending);
        }

        QVERIFY2(broker.allowRead("devkey", "kelm/cmd/devkey"), qPrintable(broker.errorText()));
        QVERIFY(subscribed.wait(60000));
        QCOMPARE(ch.topic(), QStringLiteral("kelm/cmd/devkey"));
    }

    // A broker that answers CONNECT and PINGREQ but not the SUBSCRIBE: the
    // wait for its SUBACK is bounded by the keep-alive, and the topic asked
    // again in the same session. Whichever ask is granted in the end, a late
    // one included, sets the topic; then nothing more is asked.
    void missingSubackIsAskedAgain_data()
    {
        // Sent once the second ask is in: (ask, SUBACK code) pairs.
        QTest::addColumn<QList<int>>("subacks");
        QTest::addColumn<int>("grants");
        QTest::newRow("second ask granted") << QList<int>{1, 0x01} << 1;
        QTest::newRow("first ask granted late") << QList<int>{0, 0x01} << 1;
        QTest::newRow("both granted, the first late") << QList<int>{0, 0x01, 1, 0x01} << 2;
        QTest::newRow("second refused, first granted late") << QList<int>{1, 0x80, 0, 0x01} << 1;
    }
    void missingSubackIsAskedAgain()
    {
        QFETCH(QList<int>, subacks);
        QFETCH(int, grants);
        ScriptedRig rig;
        QVERIFY(rig.start());
        ScriptedBroker& broker = *rig.broker;
        broker.answer = [&](const QList<quint16>& ids) {
            QByteArray reply;
            for (int i = 0; ids.size() == 2 && i + 1 < subacks.size(); i += 2)
                reply += ScriptedBroker::suback(ids.at(subacks.at(i)), quint8(subacks.at(i + 1)));
            return reply;
        };
        kelmtest::MessageCapture cap;
        MqttChannel::Timing timing = fastTiming();
        timing.keepAliveSeconds = 2;
        MqttChannel ch(&m_device, broker.url());
        ch.setTiming(timing);
        QStringList topicsAsked; // the channel's topic as each ask came in
        connect(&broker, &ScriptedBroker::subscribeReceived, this, [&] { topicsAsked << ch.topic(); });
        ch.start("devkey", "tok-1");
        QSignalSpy subscribed(ch.client(), &kelm::mqtt::Client::subscribed);

        QTRY_COMPARE_WITH_TIMEOUT(subscribed.count(), grants, 60000);
        QCOMPARE(ch.topic(), QStringLiteral("kelm/cmd/devkey"));
        QCOMPARE(broker.idsOn(broker.connections).size(), 2);
        for (const QString& topic : topicsAsked)
            QVERIFY(topic.isEmpty());
        QCOMPARE(cap.count("[MqttChannel] connected + subscribed kelm/cmd/devkey"), 1);
        QVERIFY(!ch.reconnectPending());
        QCOMPARE(ch.reconnectDelayMs(), 50);

        // Each ask restarts the keep-alive: one more would come before the
        // second PINGREQ from now.
        const int asks = broker.subscribes.size();
        const int pings = broker.pings;
        QTRY_VERIFY_WITH_TIMEOUT(broker.pings >= pings + 2, 60000);
        QCOMPARE(broker.subscribes.size(), asks);
        QCOMPARE(ch.topic(), QStringLiteral("kelm/cmd/devkey"));
    }

    // Refusals, then a grant in the same session: the back-off starts over,
    // and the session counts as subscribed from the grant on.
    void grantStartsBackoffOver()
    {
        ScriptedRig rig;
        QVERIFY(rig.start());
        ScriptedBroker& broker = *rig.broker;
        broker.answer = [&](const QList<quint16>& ids) {
            return ScriptedBroker::suback(ids.last(), broker.subscribes.size() <= 6 ? 0x80 : 0x01);
        };
        kelmtest::MessageCapture cap;
        const QString subscribedLine = QStringLiteral("[MqttChannel] connected + subscribed kelm/cmd/devkey");
        MqttChannel ch(&m_device, broker.url());
        ch.setTiming(fastTiming());
        ch.start("devkey", "tok-1");
        QList<Refusal> refusals;
        QList<int> linesAtRefusal;
        connect(ch.client(), &kelm::mqtt::Client::error, this, [&](kelm::mqtt::ClientError e) {
            if (e != kelm::mqtt::MqttSubscriptionRefusedError)
                return;
            refusals << Refusal{ch.topic(), ch.reconnectPending(), ch.reconnectDelayMs()};
            linesAtRefusal << cap.count(subscribedLine);
        });
        QSignalSpy subscribed(ch.client(), &kelm::mqtt::Client::subscribed);

        QVERIFY(subscribed.wait(60000));
        QCOMPARE(broker.connections, 1);
        QCOMPARE(refusals.size(), 6);
        QCOMPARE(refusals.last().nextDelay, 800); // grown to its cap
        for (int i = 0; i < refusals.size(); ++i) {
            QVERIFY(refusals.at(i).topic.isEmpty());
            QVERIFY(refusals.at(i).retryPending);
            QCOMPARE(linesAtRefusal.at(i), 0);
        }
        QCOMPARE(ch.topic(), QStringLiteral("kelm/cmd/devkey"));
        QCOMPARE(cap.count(subscribedLine), 1);
        QCOMPARE(ch.reconnectDelayMs(), 50);

        int interval = -1; // the wait scheduled as the session dropped
        connect(ch.client(), &kelm::mqtt::Client::disconnected, this,
                [&] { interval = ch.reconnectIntervalMs(); });
        broker.drop();
        QTRY_VERIFY_WITH_TIMEOUT(interval != -1, 60000);
        QVERIFY2(interval >= 35 && interval <= 65, qPrintable(QString::number(interval)));
        QVERIFY(subscribed.wait(60000));
        QCOMPARE(broker.connections, 2);
        QCOMPARE(cap.count(subscribedLine), 2);
    }

    // A SUBACK that comes within the wait grants the first ask: nothing is
    // asked again. The wait is the keep-alive, or 30 s without one; a short
    // back-off would ask again at once were the wait cut.
    void subackWithinTheWaitIsAskedOnce_data()
    {
        QTest::addColumn<int>("keepAliveSeconds");
        QTest::addColumn<int>("backoffMs");
        QTest::addColumn<int>("subackDelayMs");
        QTest::newRow("keep-alive 2 s, SUBACK after 1 s") << 2 << 50 << 1000;
        QTest::newRow("keep-alive off, SUBACK after 5 s") << 0 << 50 << 5000;
        QTest::newRow("1 ms back-off, SUBACK after 500 ms") << 2 << 1 << 500;
    }
    void subackWithinTheWaitIsAskedOnce()
    {
        QFETCH(int, keepAliveSeconds);
        QFETCH(int, backoffMs);
        QFETCH(int, subackDelayMs);
        ScriptedRig rig;
        QVERIFY(rig.start());
        ScriptedBroker& broker = *rig.broker;
        broker.answerDelayMs = subackDelayMs;
        kelmtest::MessageCapture cap;
        MqttChannel::Timing timing = fastTiming();
        timing.reconnectInitialMs = backoffMs;
        timing.reconnectFloorMs = qMin(backoffMs, timing.reconnectFloorMs);
        timing.keepAliveSeconds = keepAliveSeconds;
        MqttChannel ch(&m_device, broker.url());
        ch.setTiming(timing);
        ch.start("devkey", "tok-1");
        QSignalSpy errors(ch.client(), &kelm::mqtt::Client::error);
        QSignalSpy subscribed(ch.client(), &kelm::mqtt::Client::subscribed);

        QVERIFY(subscribed.wait(60000));
        // Whatever the channel sent before the grant reaches the broker
        // before a packet sent after it.
        QVERIFY(ch.client()->unsubscribe("kelm/marker") != 0);
        QTRY_VERIFY_WITH_TIMEOUT(broker.packetTypes.contains(10), 60000);
        QCOMPARE(broker.subscribes.size(), 1);
        QCOMPARE(broker.connections, 1);
        QCOMPARE(errors.count(), 0);
        QCOMPARE(subscribed.count(), 1);
        QCOMPARE(ch.topic(), QStringLiteral("kelm/cmd/devkey"));
        QCOMPARE(cap.count("[MqttChannel] connected + subscribed kelm/cmd/devkey"), 1);
        QVERIFY(!ch.reconnectPending());
    }

    // The session ends while its SUBACK is awaited, the next attempts fail
    // at once, and one then hangs: the old session's wait running out must
    // not cut that attempt short. Each new connection follows the end of the
    // one before.
    void subackWaitEndsWithItsSession()
    {
        ScriptedRig rig;
        QVERIFY(rig.start());
        ScriptedBroker& broker = *rig.broker;
        using Mode = ScriptedBroker::Mode;
        // Nine quick failures: the attempt that hangs starts well after the
        // SUBSCRIBE, so the old wait runs out before that attempt's own.
        broker.mode = [](int n) { return n == 1 ? Mode::Serve : n <= 10 ? Mode::Close : Mode::Stall; };
        broker.answer = [&](const QList<quint16>&) {
            QMetaObject::invokeMethod(
                &broker, [&] { broker.drop(); }, Qt::QueuedConnection);
            return QByteArray();
        };
        MqttChannel::Timing timing;
        timing.reconnectInitialMs = 10;
        timing.reconnectMaxMs = 20;
        timing.reconnectFloorMs = 10;
        timing.keepAliveSeconds = 2;
        MqttChannel ch(&m_device, broker.url());
        ch.setTiming(timing);
        ch.start("devkey", "tok-1");
        QSignalSpy errors(ch.client(), &kelm::mqtt::Client::error);
        QSignalSpy disconnected(ch.client(), &kelm::mqtt::Client::disconnected);
        QList<int> endsAtConnection; // sessions and attempts ended as each connection came
        connect(&broker, &ScriptedBroker::accepted, this,
                [&] { endsAtConnection << errors.count() + disconnected.count(); });

        QTRY_VERIFY_WITH_TIMEOUT(broker.connections >= 12, 60000);
        QCOMPARE(broker.subscribes.size(), 1);
        for (int i = 1; i < endsAtConnection.size(); ++i)
            QVERIFY2(endsAtConnection.at(i) > endsAtConnection.at(i - 1), qPrintable(QString::number(i + 1)));
    }

    // Another process takes a port between its pick and the broker's bind.
    void brokerPicksAgainWhenItsPortIsTaken_data()
    {
        QTest::addColumn<int>("takenPick");
        QTest::addColumn<QString>("logged");
        QTest::newRow("WebSocket listener") << 1 << "Unable to create websockets listener";
        QTest::newRow("plain listener") << 2 << "Address already in use";
    }
    void brokerPicksAgainWhenItsPortIsTaken()
    {
        QFETCH(int, takenPick);
        QFETCH(QString, logged);
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        MosquittoBroker broker;
        int picks = 0;
        broker.setPortPicker(
            [&] { return ++picks == takenPick ? other.serverPort() : MosquittoBroker::freePort(); });
        QVERIFY2(broker.startTrusted(kUsers), qPrintable(broker.errorText()));
        QVERIFY2(broker.log().contains(logged), qPrintable(broker.log()));
        QVERIFY(broker.wssPort() != other.serverPort() && broker.plainPort() != other.serverPort());
        QVERIFY(publish(broker, "devkey", R"({"id":"x"})"));
        MqttChannel ch(&m_device, broker.wssUrl());
        QVERIFY(startSubscribed(ch, "devkey", "tok-1"));
    }
};

QTEST_GUILESS_MAIN(TestMqttChannel)
#include "test_mqttchannel.moc"
