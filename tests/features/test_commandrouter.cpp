/*
 * Tests for CommandRouter.dispatch, which reads an optional notice and an action from a JSON
 * command. The notice is shown as a balloon through a MachineNotifier backed by a RecordingTray.
 * The action runs at most one registered handler, chosen by action.type, or by the top-level type
 * when the action has no type key; only the action's payload object reaches the handler. The test
 * also checks that a notice with an id shows once across repeated dispatches, that unregistered
 * types are logged, how re-registration behaves, and that very large strings need no special path.
 */
#include "../support/testutil.h"
#include "features/commandrouter.h"
#include "features/machinenotifier.h"
#include "traypresenter.h"

#include <QJsonDocument>
#include <QUuid>
#include <QtTest>

using kelm::CommandRouter;
using kelm::MachineNotifier;

namespace {

// One handler call: the name it was registered under, the id it got and the payload it got.
struct Call
{
    QString name;
    QString id;
    QJsonObject payload;
};

} // namespace

class TestCommandRouter : public QObject
{
    Q_OBJECT
private slots:
    void dispatch_data()
    {
        QTest::addColumn<QByteArray>("cmd");
        QTest::addColumn<QString>("handler"); // empty: none runs
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("balloons");
        QTest::addColumn<QString>("log");

        // A notice with an id and no action shows one balloon and runs no handler.
        QTest::newRow("notice only") << QByteArray(R"({"id":"@","notice":{"message":"m"}})") << ""
                                     << QByteArray() << 1 << "";
        // The action has no type, so the top-level type picks the handler, which gets an empty
        // payload.
        QTest::newRow("top-level type, empty action")
            << QByteArray(R"({"type":"navigate","action":{}})") << "navigate" << QByteArray("{}") << 0 << "";
        QTest::newRow("action wins over type")
            << QByteArray(
                   R"({"id":"@","type":"open_url","action":{"type":"navigate","payload":{"screen":"home.html"}}})")
            << "navigate" << QByteArray(R"({"screen":"home.html"})") << 0 << "";
        // A top-level payload is never passed on; only action.payload is.
        QTest::newRow("top-level type gets no payload")
            << QByteArray(R"({"type":"navigate","payload":{"screen":"x"}})") << "navigate" << QByteArray("{}")
            << 0 << "";
        QTest::newRow("none") << QByteArray(R"({"action":{"type":"none"}})") << "" << QByteArray() << 0 << "";
        QTest::newRow("empty type") << QByteArray(R"({"type":""})") << "" << QByteArray() << 0 << "";
        // The only row that checks the log; rows with an empty log leave it unchecked.
        QTest::newRow("unregistered") << QByteArray(R"({"type":"reboot"})") << "" << QByteArray() << 0
                                      << R"([Cmd] bo qua lenh chua dang ky: "reboot")";
        QTest::newRow("notice and handler")
            << QByteArray(R"({"id":"@","notice":{"title":"T","level":"error"},"action":{"type":"navigate"}})")
            << "navigate" << QByteArray("{}") << 1 << "";
        // Wrong types read as empty values.
        QTest::newRow("wrong types") << QByteArray(
                                            R"({"id":5,"notice":"text","action":[1,2],"type":{"a":1}})")
                                     << "" << QByteArray() << 0 << "";
        // Unlike the empty action, an action with a type key, here a number, keeps the top-level
        // type from being used, so nothing runs.
        QTest::newRow("action type not a string")
            << QByteArray(R"({"action":{"type":7},"type":"navigate"})") << "" << QByteArray() << 0 << "";
        // A payload that is not an object reaches the handler as {}.
        QTest::newRow("payload not an object")
            << QByteArray(R"({"action":{"type":"navigate","payload":"x"}})") << "navigate" << QByteArray("{}")
            << 0 << "";
        // A notice whose title and message are both non-strings shows no balloon, even with an id.
        QTest::newRow("notice members of the wrong type")
            << QByteArray(R"({"id":"@","notice":{"title":1,"message":[]}})") << "" << QByteArray() << 0 << "";
        QTest::newRow("empty object") << QByteArray("{}") << "" << QByteArray() << 0 << "";
    }
    void dispatch()
    {
        QFETCH(QByteArray, cmd);
        QFETCH(QString, handler);
        QFETCH(QByteArray, payload);
        QFETCH(int, balloons);
        QFETCH(QString, log);

        // "@" stands for an id of this run only.
        cmd.replace('@', QUuid::createUuid().toByteArray(QUuid::WithoutBraces));
        const QJsonObject command = QJsonDocument::fromJson(cmd).object();
        // fromJson yields an empty object on a parse error; only the literal "{}" row may be
        // empty.
        QVERIFY(!command.isEmpty() || cmd == "{}");

        QList<Balloon> shown;
        MachineNotifier notifier(std::make_unique<RecordingTray>(&shown));
        CommandRouter router(&notifier);
        QList<Call> calls;
        // name points to a string literal, so capturing the pointer stays valid for every later
        // call.
        for (const char* name : {"navigate", "open_url"})
            router.registerHandler(QLatin1String(name),
                                   [&calls, name](const QString& id, const QJsonObject& p) {
                                       calls << Call{QLatin1String(name), id, p};
                                   });

        // Collects log messages while it lives; count() gives how many contain the text.
        kelmtest::MessageCapture cap;
        router.dispatch(command);
        QCOMPARE(shown.size(), balloons);
        if (handler.isEmpty()) {
            QCOMPARE(calls.size(), 0);
        } else {
            QCOMPARE(calls.size(), 1);
            QCOMPARE(calls[0].name, handler);
            QCOMPARE(calls[0].id, command.value("id").toString());
            QCOMPARE(calls[0].payload, QJsonDocument::fromJson(payload).object());
        }
        if (!log.isEmpty())
            QCOMPARE(cap.count(log), 1);

        // The same command again: a notice with an id is not shown twice.
        router.dispatch(command);
        // A numeric id reads as an empty string, so such a command counts as having no id.
        const bool once = !command.value("id").toString().isEmpty();
        QCOMPARE(shown.size(), once ? balloons : 2 * balloons);
    }

    void registration()
    {
        CommandRouter router(nullptr);
        int first = 0;
        int second = 0;
        router.registerHandler("a", [&](const QString&, const QJsonObject&) { ++first; });
        // The empty-name handler never runs for "a", and a default-constructed Handler leaves the
        // earlier "a" handler in place, since first reaches exactly 1.
        router.registerHandler("", [&](const QString&, const QJsonObject&) { ++first; });
        router.registerHandler("a", CommandRouter::Handler());
        router.dispatch(QJsonObject{{"type", "a"}});
        QCOMPARE(first, 1);
        // A later handler replaces the earlier one, even from inside it.
        router.registerHandler("a", [&](const QString&, const QJsonObject&) {
            router.registerHandler("a", [&](const QString&, const QJsonObject&) { ++first; });
            ++second;
        });
        router.dispatch(QJsonObject{{"type", "a"}});
        router.dispatch(QJsonObject{{"type", "a"}});
        QCOMPARE(second, 1);
        QCOMPARE(first, 2);
        // Without a notifier a notice is simply not shown.
        router.dispatch(QJsonObject{{"notice", QJsonObject{{"message", "m"}}}});
    }

    void hugeCommandIsHandledLikeAnyOther()
    {
        CommandRouter router(nullptr);
        QString got;
        router.registerHandler(
            "navigate", [&](const QString&, const QJsonObject& p) { got = p.value("screen").toString(); });
        // 1 << 20 gives 1,048,576 'x' characters.
        const QString big(1 << 20, QLatin1Char('x'));
        kelmtest::MessageCapture cap;
        router.dispatch(QJsonObject{{"type", big}});
        // An unregistered megabyte type is logged once, like any other unregistered type.
        QCOMPARE(cap.count("[Cmd] bo qua lenh chua dang ky:"), 1);
        router.dispatch(QJsonObject{
            {"action", QJsonObject{{"type", "navigate"}, {"payload", QJsonObject{{"screen", big}}}}}});
        QCOMPARE(got.size(), big.size());
    }
};

QTEST_MAIN(TestCommandRouter)
#include "test_commandrouter.moc"
