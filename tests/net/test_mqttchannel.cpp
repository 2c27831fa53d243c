#include "../support/mosquittobroker.h"
#include "../support/testutil.h"
#include "core/deviceinfo.h"
#include "net/mqtt/mqttclient.h"
#include "net/mqttchannel.h"

#include <QTcpServer>
#include <QtTest>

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
        struct Refusal
        {
            QString topic;
            bool retryPending;
            int nextDelay;
        };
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
