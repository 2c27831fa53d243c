// The application's MQTT thread and channel against a real broker.
#include "../support/mosquittobroker.h"
#include "../support/testutil.h"
#include "app/application.h"
#include "app/owned.h"
#include "core/deployment.h"
#include "core/safeapplication.h"
#include "features/commandrouter.h"
#include "net/mqtt/mqttclient.h"
#include "net/mqttchannel.h"

#include <QDir>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

using kelm::Application;
using kelm::DeploymentSettings;
using kelm::MqttChannel;
using kelmtest::MosquittoBroker;

namespace {

const QVector<MosquittoBroker::User> kUsers = {
    {"devkey", "tok-1", {"kelm/cmd/devkey"}, {}},
    {"backend", "backend-pass", {}, {"kelm/cmd/#"}},
};

// The channel starts once the first web-UI page shows: a local home page.
QString webUiFolder()
{
    static QTemporaryDir dir;
    QDir().mkpath(dir.path() + "/clientui/kt");
    QFile home(dir.path() + "/clientui/kt/home.html");
    if (home.open(QIODevice::WriteOnly))
        home.write("<html><body>home</body></html>");
    return QUrl::fromLocalFile(dir.path()).toString();
}

void useBroker(const MosquittoBroker& b)
{
    kelm::setDeployment(DeploymentSettings(QJsonObject{
        {DeploymentSettings::WebUiOrigin, webUiFolder()},
        {DeploymentSettings::BackendBaseUrl, QStringLiteral("https://127.0.0.1:%1/api").arg(b.wssPort())},
        {DeploymentSettings::MqttKey, QStringLiteral(" DevKey ")},
        {DeploymentSettings::MqttToken, QStringLiteral("tok-1")},
    }));
}

// Runs fn on the channel's thread and waits for it.
template <typename Fn> void onChannel(Application& app, Fn fn)
{
    QMetaObject::invokeMethod(app.mqttChannel(), fn, Qt::BlockingQueuedConnection);
}

} // namespace

class TestAppMqtt : public QObject
{
    Q_OBJECT
private slots:
    // Checks that commands published to the device topic reach registered handlers on the GUI
    // thread once per id, that malformed messages are dropped, and that tearing the application
    // down while connected neither waits on the broker nor logs anything from the channel.
    void commandsReachGuiThreadOnce()
    {
        MosquittoBroker broker;
        // The broker's own error text becomes the failure message, so a broker that cannot start
        // fails here rather than in a later time-out.
        QVERIFY2(broker.startTrusted(kUsers), qPrintable(broker.errorText()));
        useBroker(broker);
        // CloneLaunchArgs() is a plain launch, not a clone worker, so the channel is expected to
        // start once the home page shows.
        auto app = std::make_unique<Application>(kelm::CloneLaunchArgs());
        app->start();

        QThread* thread = app->mqttThread();
        QVERIFY(thread);
        QCOMPARE(thread->objectName(), QStringLiteral("mqtt"));
        // The thread is started with a 4 MiB stack (4 * 1024 * 1024 = 4194304 bytes).
        QCOMPARE(thread->stackSize(), 4194304u);
        // Parented to the application, so the thread object goes away with it in app.reset()
        // below.
        QCOMPARE(thread->parent(), app.get());
        QVERIFY(thread->isRunning());
        QCOMPARE(app->mqttChannel()->thread(), thread);
        QString url;
        // brokerUrl() is read on the channel's own thread, since the channel lives there and not
        // on the test's thread.
        onChannel(*app, [&] { url = app->mqttChannel()->brokerUrl(); });
        // The channel reaches the broker over WSS on the same port the deployment gave
        // BackendBaseUrl.
        QCOMPARE(url, broker.wssUrl());

        QStringList commands;
        QList<QJsonObject> payloads;
        bool allOnGui = true;
        bool probed = false;
        kelm::CommandRouter* router = app->commandRouter();
        QVERIFY(router);
        // The probe handler only flags that a command got through, which shows the subscription is
        // in place.
        router->registerHandler("probe", [&](const QString&, const QJsonObject&) { probed = true; });
        router->registerHandler("x", [&](const QString& id, const QJsonObject& payload) {
            // Stays false once any call of the "x" handler runs off the GUI thread.
            allOnGui = allOnGui && QThread::currentThread() == qApp->thread();
            commands << id;
            payloads << payload;
        });
        // Publish until the subscription is in place.
        for (int i = 0; !probed && i < 600; ++i) {
            // Each round carries a new id, probe0, probe1 and so on, so no round can be taken for
            // a repeat of an earlier one.
            QVERIFY(broker.publish("kelm/cmd/devkey",
                                   QStringLiteral(R"({"id":"probe%1","type":"probe"})").arg(i).toUtf8(),
                                   "backend", "backend-pass"));
            // 600 rounds of 100 ms give the subscription about a minute to come up. A message
            // published before the subscribe completes is simply lost, so publishing once would
            // not be enough.
            QTest::qWait(100);
        }
        QVERIFY(probed);
        // Captures log lines from here on, so the probe rounds above are not counted.
        kelmtest::MessageCapture cap;
        // Bad input on the wire is dropped or read as empty; the good command
        // behind it still arrives, once.
        for (const QByteArray& bad :
             {QByteArray("not json"), QByteArray("[1,2]"), QByteArray(R"({"id":"b1","action":"x","type":5})"),
              QByteArray(R"({"id":"b2","type":"none"})"), QByteArray(R"({"id":"b3","type":""})"),
              QByteArray(R"({"id":"b4","action":{"type":"unknown"}})")})
            QVERIFY(broker.publish("kelm/cmd/devkey", bad, "backend", "backend-pass"));
        // The nested "action" form carries a payload; the handler sees {"n":1}.
        QVERIFY(broker.publish("kelm/cmd/devkey", R"({"id":"cmd-1","action":{"type":"x","payload":{"n":1}}})",
                               "backend", "backend-pass"));
        // Same id as the one before, in the flat form: it must not reach the handler a second
        // time, so repeats are recognised across both forms.
        QVERIFY(broker.publish("kelm/cmd/devkey", R"({"id":"cmd-1","type":"x"})", "backend", "backend-pass"));
        QVERIFY(broker.publish("kelm/cmd/devkey", R"({"id":"cmd-2","type":"x"})", "backend", "backend-pass"));
        // Both commands may take a while to come through the broker, so this waits up to 60 s for
        // them.
        QTRY_COMPARE_WITH_TIMEOUT(commands.size(), 2, 60000);
        // Order and count together: cmd-1 exactly once, then cmd-2.
        QCOMPARE(commands, QStringList({"cmd-1", "cmd-2"}));
        QCOMPARE(payloads, QList<QJsonObject>({QJsonObject{{"n", 1}}, QJsonObject()}));
        QVERIFY(allOnGui);
        // Only the nested "unknown" type is logged as unregistered, and only once. The other bad
        // lines never get that far.
        QCOMPARE(cap.count(R"([Cmd] bo qua lenh chua dang ky: "unknown")"), 1);

        // Exit while connected: the thread ends before any service goes, and
        // waits for nothing from the broker. The broker answers nothing from
        // here on, so a teardown that waited for it would end only on a
        // time-out of the client's, which the channel would log.
        QPointer<MqttChannel> channel = app->mqttChannel();
        // The first teardown notification records whether the MQTT thread had already finished by
        // then.
        int notifications = 0;
        bool threadDoneFirst = false;
        kelm::TeardownObserver::set([&](const char*) {
            if (notifications++ == 0)
                threadDoneFirst = thread->isFinished();
        });
        // From here the broker stays connected but answers nothing.
        broker.pause();
        kelmtest::MessageCapture teardown;
        // Destroying the application runs the whole teardown on this thread.
        app.reset();
        // Cleared before the lambda's captured locals go out of scope, so a later notification
        // cannot touch them.
        kelm::TeardownObserver::set({});
        broker.resume();
        QCOMPARE(teardown.lines().filter("[MqttChannel]"), QStringList());
        QVERIFY(notifications > 0);
        QVERIFY(threadDoneFirst);
        // The channel object itself was deleted during teardown, and the QPointer has nulled.
        QVERIFY(channel.isNull());
    }

    // Tears the application down while its client is stuck mid-handshake and checks that the
    // channel logs nothing.
    void exitWhileConnecting()
    {
        MosquittoBroker broker;
        QVERIFY2(broker.startTrusted(kUsers), qPrintable(broker.errorText()));
        useBroker(broker);
        broker.pause(); // accepts the connection, never answers the handshake
        auto app = std::make_unique<Application>(kelm::CloneLaunchArgs());
        app->start();
        bool connecting = false;
        // Reads the client state on the channel's thread. The client may not exist yet, which
        // counts as not connecting.
        auto probe = [&] {
            onChannel(*app, [&] {
                auto* c = app->mqttChannel()->client();
                connecting = c && c->state() == kelm::mqtt::Client::Connecting;
            });
            return connecting;
        };
        // Polls until the client reports Connecting, or fails after 60 s.
        QTRY_VERIFY_WITH_TIMEOUT(probe(), 60000);
        // A teardown that waited for the handshake would end only on the
        // client's time-out, which the channel would log.
        kelmtest::MessageCapture teardown;
        app.reset();
        QCOMPARE(teardown.lines().filter("[MqttChannel]"), QStringList());
        // Resumed only after the application is gone, so the handshake can never complete during
        // teardown.
        broker.resume();
    }

    // A clone worker still creates and runs the MQTT thread, but never gives the channel a key or
    // a client.
    void cloneWorkerNeverStartsTheChannel()
    {
        MosquittoBroker broker;
        QVERIFY2(broker.startTrusted(kUsers), qPrintable(broker.errorText()));
        useBroker(broker);
        Application app(kelm::parseCloneArgs({"--clone-worker", "--clone-user=a", "--clone-svid=1"}));
        app.start();
        QVERIFY(app.mqttThread()->isRunning());
        // Gives a channel that would start 300 ms to do so before its state is read.
        QTest::qWait(300);
        QString key;
        bool hasClient = true;
        onChannel(app, [&] {
            key = app.mqttChannel()->key();
            hasClient = app.mqttChannel()->client() != nullptr;
        });
        QVERIFY(key.isEmpty());
        QVERIFY(!hasClient);
    }
};

int main(int argc, char** argv)
{
    kelm::SafeApplication app(argc, argv);
    // Set before any test runs, so every Application in these tests sees the same application
    // name.
    QCoreApplication::setApplicationName(QStringLiteral("KelmVollo"));
    TestAppMqtt t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_appmqtt.moc"
