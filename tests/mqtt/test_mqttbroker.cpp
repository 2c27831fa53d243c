// The client against a real mosquitto broker over TLS WebSockets.
#include "../support/mosquittobroker.h"
#include "net/mqtt/mqttclient.h"

#include <QtTest>

using namespace kelm::mqtt;
using kelmtest::MosquittoBroker;
Q_DECLARE_METATYPE(kelmtest::MosquittoBroker::Cert)

namespace {

// A topic whose first character is U+FEFF, which a peer may send and expects
// to arrive as sent.
const QString kMarkedTopic = QStringLiteral("\uFEFFkelm/notice/all");

const QVector<MosquittoBroker::User> kUsers = {
    {"device", "device-pass", {"kelm/cmd/device"}, {}},
    {"backend", "backend-pass", {}, {"kelm/cmd/#", kMarkedTopic}},
    {"watcher", "watcher-pass", {"#"}, {}},
};

ClientError lastError(const QSignalSpy& spy)
{
    return spy.last().at(0).value<ClientError>();
}

// A broker with the users above and one client of the user "device".
struct Session
{
    bool start(const QString& password, MosquittoBroker::Cert cert = MosquittoBroker::Cert::TrustedCa,
               int keepAlive = 30)
    {
        if (!broker.start(kUsers, cert))
            return false;
        MosquittoBroker::trustTestCa(broker.caCertificate());
        client = std::make_unique<Client>(broker.wssUrl(), QString(), QWebSocketProtocol::Version13,
                                          QSslConfiguration::defaultConfiguration());
        client->setClientId(QStringLiteral("kelm-test-") +
                            QString::number(QCoreApplication::applicationPid()));
        client->setKeepAlive(keepAlive);
        client->setCleanSession(cleanSession);
        client->setUsername(user);
        client->setPassword(password.toUtf8());
        connected = std::make_unique<QSignalSpy>(client.get(), &Client::connected);
        disconnected = std::make_unique<QSignalSpy>(client.get(), &Client::disconnected);
        errors = std::make_unique<QSignalSpy>(client.get(), &Client::error);
        received = std::make_unique<QSignalSpy>(client.get(), &Client::received);
        client->connectToHost();
        return true;
    }

    bool cleanSession = true;
    QString user = QStringLiteral("device");
    MosquittoBroker broker;
    std::unique_ptr<Client> client;
    std::unique_ptr<QSignalSpy> connected, disconnected, errors, received;
};

} // namespace

class TestMqttBroker : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        qRegisterMetaType<kelm::mqtt::ClientError>();
        qRegisterMetaType<kelm::mqtt::Message>();
    }

    void subscribeAndReceive()
    {
        Session t;
        QVERIFY2(t.start("device-pass"), qPrintable(t.broker.errorText()));
        QSignalSpy subscribed(t.client.get(), &Client::subscribed);
        QVERIFY2(t.connected->wait(10000), qPrintable(t.broker.log()));
        QVERIFY(t.client->subscribe(QStringLiteral("kelm/cmd/device"), 1) != 0);
        QVERIFY(subscribed.wait(5000));
        QCOMPARE(subscribed.first().at(1).toInt(), 1);

        QVERIFY2(t.broker.publish("kelm/cmd/device", R"({"id":"a1"})", "backend", "backend-pass"),
                 qPrintable(t.broker.errorText()));
        QVERIFY(t.received->wait(5000));
        const auto m = t.received->first().at(0).value<Message>();
        QCOMPARE(m.topic(), QStringLiteral("kelm/cmd/device"));
        QCOMPARE(m.payload(), QByteArray(R"({"id":"a1"})"));
        QCOMPARE(m.qos(), quint8(1));

        // A large message crosses several TLS records and frames.
        const QByteArray big(200000, 'z');
        QVERIFY(t.broker.publish("kelm/cmd/device", big, "backend", "backend-pass"));
        QTRY_COMPARE_WITH_TIMEOUT(t.received->count(), 2, 5000);
        QCOMPARE(t.received->at(1).at(0).value<Message>().payload(), big);
        QCOMPARE(t.errors->count(), 0);
    }

    // A command over the packet limit is acknowledged and dropped whatever its
    // size: the session stays up, every command behind it arrives once, and a
    // persistent session does not bring the big one back.
    void oversizedCommandIsDropped_data()
    {
        QTest::addColumn<int>("padBytes");
        QTest::newRow("just over the limit") << 1100 * 1000;
        QTest::newRow("8 MiB") << 8 * 1024 * 1024;
    }
    void oversizedCommandIsDropped()
    {
        QFETCH(int, padBytes);
        Session t;
        t.cleanSession = false;
        QVERIFY2(t.start("device-pass"), qPrintable(t.broker.errorText()));
        QSignalSpy subscribed(t.client.get(), &Client::subscribed);
        QSignalSpy dropped(t.client.get(), &Client::publishDropped);
        QVERIFY2(t.connected->wait(10000), qPrintable(t.broker.log()));
        QVERIFY(t.client->subscribe(QStringLiteral("kelm/cmd/device"), 1) != 0);
        QVERIFY(subscribed.wait(5000));

        const QByteArray big = "{\"id\":\"big\",\"pad\":\"" + QByteArray(padBytes, 'x') + "\"}";
        QVERIFY2(t.broker.publish("kelm/cmd/device", big, "backend", "backend-pass"),
                 qPrintable(t.broker.errorText()));
        QList<QByteArray> small;
        for (int i = 0; i < 5; ++i) {
            small << QStringLiteral(R"({"id":"small%1"})").arg(i).toUtf8();
            QVERIFY(t.broker.publish("kelm/cmd/device", small.last(), "backend", "backend-pass"));
        }
        // The broker sends a big message over WebSockets a few kilobytes per
        // turn of its loop: 8 MiB takes minutes to stream past, and the
        // commands queued behind it come after.
        QTest::qWaitFor([&] { return t.received->count() >= small.size(); }, 450000);
        QCOMPARE(t.received->count(), small.size());
        for (int i = 0; i < small.size(); ++i)
            QCOMPARE(t.received->at(i).at(0).value<Message>().payload(), small.at(i));
        QCOMPARE(dropped.count(), 1);
        QCOMPARE(dropped.first().at(0).toString(), QStringLiteral("kelm/cmd/device"));
        QVERIFY(dropped.first().at(1).toLongLong() > padBytes);
        QCOMPARE(t.connected->count(), 1);
        QCOMPARE(t.disconnected->count(), 0);
        QCOMPARE(t.errors->count(), 0);

        // Back with the same session: only what came since is delivered, and
        // it comes after anything the broker would send again. A new connection
        // takes the session over, and the broker drops what it has not handled
        // of the old one. On a busy machine it had once not handled the last
        // acknowledgments when the test reconnected (the small commands came
        // again), and once not logged the DISCONNECT a minute after the close;
        // so the session ends only once the broker has logged every acknowledgment.
        const QString ackLine = "Received PUBACK from " + t.client->clientId();
        QTest::qWaitFor([&] { return t.broker.log().count(ackLine) == small.size() + 1; }, 120000);
        QVERIFY2(t.broker.log().count(ackLine) == small.size() + 1, qPrintable(t.broker.log().right(6000)));
        t.client->disconnectFromHost();
        t.client->connectToHost();
        QVERIFY(t.connected->wait(10000));
        QVERIFY(t.broker.publish("kelm/cmd/device", R"({"id":"third"})", "backend", "backend-pass"));
        QTRY_VERIFY_WITH_TIMEOUT(t.received->count() > small.size(), 60000);
        QVERIFY2(t.received->count() == small.size() + 1, qPrintable(t.broker.log().right(6000)));
        QCOMPARE(t.received->last().at(0).value<Message>().payload(), QByteArray(R"({"id":"third"})"));
        QCOMPARE(dropped.count(), 1);
    }

    // A filter may start with U+FEFF. A QoS 1 message whose topic does
    // reaches a wildcard subscriber with the mark and is acknowledged; the
    // session goes on, and a persistent session does not bring it back.
    void topicWithLeadingMark()
    {
        Session t;
        t.cleanSession = false;
        t.user = QStringLiteral("watcher");
        QVERIFY2(t.start("watcher-pass"), qPrintable(t.broker.errorText()));
        QSignalSpy subscribed(t.client.get(), &Client::subscribed);
        QSignalSpy unsubscribed(t.client.get(), &Client::unsubscribed);
        QVERIFY2(t.connected->wait(10000), qPrintable(t.broker.log()));
        QVERIFY(t.client->subscribe(kMarkedTopic, 1) != 0);
        QVERIFY(subscribed.wait(5000));
        QCOMPARE(subscribed.first().at(0).toString(), kMarkedTopic);
        QVERIFY(t.client->unsubscribe(kMarkedTopic) != 0);
        QVERIFY(unsubscribed.wait(5000));
        QCOMPARE(unsubscribed.first().at(0).toString(), kMarkedTopic);
        QVERIFY(t.client->subscribe(QStringLiteral("+/+/#"), 1) != 0);
        QVERIFY(subscribed.wait(5000));

        QVERIFY2(t.broker.publish(kMarkedTopic, "marked", "backend", "backend-pass"),
                 qPrintable(t.broker.errorText()));
        QVERIFY(t.received->wait(5000));
        const auto m = t.received->first().at(0).value<Message>();
        QCOMPARE(m.topic(), kMarkedTopic);
        QCOMPARE(m.topic().toUtf8().left(3), QByteArray("\xEF\xBB\xBF"));
        QCOMPARE(m.payload(), QByteArray("marked"));
        QCOMPARE(m.qos(), quint8(1));

        // The session ends only once the broker has the acknowledgment.
        const QString ackLine = "Received PUBACK from " + t.client->clientId();
        QTRY_COMPARE_WITH_TIMEOUT(t.broker.log().count(ackLine), 1, 60000);
        QVERIFY(t.client->isConnectedToHost());
        t.client->disconnectFromHost();
        t.client->connectToHost();
        QVERIFY(t.connected->wait(10000));
        QVERIFY(t.broker.publish("kelm/cmd/device", R"({"id":"after"})", "backend", "backend-pass"));
        QTRY_VERIFY_WITH_TIMEOUT(t.received->count() > 1, 60000);
        QCOMPARE(t.received->count(), 2);
        QCOMPARE(t.received->last().at(0).value<Message>().payload(), QByteArray(R"({"id":"after"})"));
        QCOMPARE(t.connected->count(), 2);
        QCOMPARE(t.disconnected->count(), 1); // the client's own
        QCOMPARE(t.errors->count(), 0);
    }

    // Test traffic stays on loopback: every listening socket of the broker's
    // ports is bound to 127.0.0.1.
    void brokerListensOnLoopbackOnly()
    {
        Session t;
        QVERIFY2(t.start("device-pass"), qPrintable(t.broker.errorText()));
        QVERIFY(t.connected->wait(10000));
        const QString port =
            QStringLiteral("%1").arg(QUrl(t.broker.wssUrl()).port(), 4, 16, QLatin1Char('0')).toUpper();
        QStringList listening;
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            QFile f{QString::fromLatin1(table)};
            QVERIFY(f.open(QIODevice::ReadOnly));
            for (const QByteArray& line : f.readAll().split('\n')) {
                const QList<QByteArray> cols = line.simplified().split(' ');
                if (cols.size() > 3 && cols[1].endsWith(":" + port.toLatin1()) && cols[3] == "0A")
                    listening << QString::fromLatin1(cols[1]);
            }
        }
        QCOMPARE(listening, QStringList{QStringLiteral("0100007F:") + port});
    }

    void refusedLogin()
    {
        Session t;
        QVERIFY2(t.start("wrong"), qPrintable(t.broker.errorText()));
        QVERIFY(t.errors->wait(10000));
        const ClientError e = lastError(*t.errors);
        QVERIFY(e == MqttNotAuthorizedError || e == MqttBadUserNameOrPasswordError);
        QCOMPARE(t.connected->count(), 0);
        QCOMPARE(t.client->state(), Client::Disconnected);
    }

    void brokerCertificate_data()
    {
        QTest::addColumn<MosquittoBroker::Cert>("cert");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("trusted CA") << MosquittoBroker::Cert::TrustedCa << true;
        QTest::newRow("untrusted CA") << MosquittoBroker::Cert::UntrustedCa << false;
        QTest::newRow("self-signed") << MosquittoBroker::Cert::SelfSigned << false;
    }
    void brokerCertificate()
    {
        QFETCH(MosquittoBroker::Cert, cert);
        QFETCH(bool, accepted);
        Session t;
        QVERIFY2(t.start("device-pass", cert), qPrintable(t.broker.errorText()));
        QTRY_VERIFY_WITH_TIMEOUT(t.connected->count() + t.errors->count() > 0, 10000);
        QCOMPARE(t.connected->count() == 1, accepted);
        if (!accepted)
            QCOMPARE(lastError(*t.errors), SocketSslError);
    }

    // A stopped broker keeps the socket open and answers nothing.
    void silentBroker()
    {
        Session t;
        QVERIFY2(t.start("device-pass", MosquittoBroker::Cert::TrustedCa, 1),
                 qPrintable(t.broker.errorText()));
        QVERIFY(t.connected->wait(10000));
        // Answered pings keep the session for a while.
        QTest::qWait(2500);
        QVERIFY(t.client->isConnectedToHost());
        t.broker.pause();
        QVERIFY(t.errors->wait(5000));
        QCOMPARE(lastError(*t.errors), MqttNoPingResponseError);
        QCOMPARE(t.disconnected->count(), 1);
        t.broker.resume();
    }

    void brokerKilled()
    {
        Session t;
        QVERIFY2(t.start("device-pass"), qPrintable(t.broker.errorText()));
        QVERIFY(t.connected->wait(10000));
        t.broker.kill();
        QTRY_COMPARE_WITH_TIMEOUT(t.disconnected->count(), 1, 5000);
        QVERIFY(!t.client->isConnectedToHost());
        // Nothing reconnects by itself.
        t.errors->clear();
        t.client->connectToHost();
        QVERIFY(t.errors->wait(5000));
        QCOMPARE(lastError(*t.errors), SocketConnectionRefusedError);
        QVERIFY(t.broker.restart());
        t.client->connectToHost();
        QVERIFY(t.connected->wait(10000));
    }
};

QTEST_GUILESS_MAIN(TestMqttBroker)
#include "test_mqttbroker.moc"
