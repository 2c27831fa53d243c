/*
 * Tests the bridge router and its helpers: error code names, argument parsing, the answer
 * envelopes, and how dispatch, time-outs, reset and sync calls deliver or drop answers. Each test
 * builds its own router and watches its answered signal through AnswerSpy. Many checks prove that
 * an answer arrives only on a later event-loop turn, so they count answers right after dispatch
 * and then wait. Expected envelopes are compared as compact JSON text, so their key order is the
 * sorted one QJsonObject keeps.
 */
#include "../support/answerspy.h"
#include "bridge/bridgerouter.h"
#include "bridge/jssafejson.h"
#include "bridgetestutil.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using kelm::BridgeRouter;
using kelm::bridge::ErrorCode;
using kelm::bridge::MethodSpec;
using kelm::bridge::Responder;
using kelmtest::AnswerSpy;
using kelmtest::method;
using ResponderPtr = std::shared_ptr<Responder>;

namespace {

// QJsonObject keeps its keys sorted, which is why every expected envelope reads error, id, ok,
// result in that order.
QString text(const QJsonObject& o)
{
    return kelm::bridge::compactJson(o);
}

} // namespace

class TestBridgeRouter : public QObject
{
    Q_OBJECT
private slots:
    // Codes outside the enum, such as 99 or -1, are named E_INTERNAL.
    void errorCodeNames_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("name");
        QTest::newRow("unknown") << int(ErrorCode::E_UNKNOWN_METHOD) << "E_UNKNOWN_METHOD";
        QTest::newRow("badargs") << int(ErrorCode::E_BAD_ARGS) << "E_BAD_ARGS";
        QTest::newRow("denied") << int(ErrorCode::E_DENIED) << "E_DENIED";
        QTest::newRow("notsync") << int(ErrorCode::E_NOT_SYNC) << "E_NOT_SYNC";
        QTest::newRow("timeout") << int(ErrorCode::E_TIMEOUT) << "E_TIMEOUT";
        QTest::newRow("network") << int(ErrorCode::E_NETWORK) << "E_NETWORK";
        QTest::newRow("internal") << int(ErrorCode::E_INTERNAL) << "E_INTERNAL";
        QTest::newRow("out of range") << 99 << "E_INTERNAL";
        QTest::newRow("negative") << -1 << "E_INTERNAL";
    }
    void errorCodeNames()
    {
        QFETCH(int, code);
        QFETCH(QString, name);
        QCOMPARE(kelm::bridge::errorCodeName(static_cast<ErrorCode>(code)), name);
    }

    // Blank text counts as an empty object. Any other top-level value, bad syntax or trailing text
    // gives {} and false.
    void parseArgs_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("result");
        QTest::newRow("empty") << "" << true << "{}";
        QTest::newRow("blanks") << " \t\n " << true << "{}";
        QTest::newRow("object") << R"( {"b":2,"a":"x"} )" << true << R"({"a":"x","b":2})";
        QTest::newRow("utf8") << QString::fromUtf8(R"({"s":"Tiếng Việt"})") << true
                              << QString::fromUtf8(R"({"s":"Tiếng Việt"})");
        QTest::newRow("array") << "[1,2]" << false << "{}";
        QTest::newRow("string") << R"("x")" << false << "{}";
        QTest::newRow("number") << "5" << false << "{}";
        QTest::newRow("null") << "null" << false << "{}";
        QTest::newRow("garbage") << "{a:1}" << false << "{}";
        QTest::newRow("truncated") << R"({"a":)" << false << "{}";
        QTest::newRow("trailing") << R"({"a":1} x)" << false << "{}";
    }
    void parseArgs()
    {
        QFETCH(QString, input);
        QFETCH(bool, ok);
        QFETCH(QString, result);
        // Starts as the opposite of the expected flag, so the check proves that parseArgs writes
        // the flag in both directions.
        bool good = !ok;
        QCOMPARE(text(kelm::bridge::parseArgs(input, &good)), result);
        QCOMPARE(good, ok);
    }

    // The first fail marks the responder done. Every later ok, fail or finish is ignored, so
    // exactly one envelope is sent.
    void responderAnswersOnce()
    {
        QList<QJsonObject> got;
        Responder r(QStringLiteral("7"), [&](const QJsonObject& e) { got << e; });
        QVERIFY(!r.done());
        r.fail(ErrorCode::E_TIMEOUT, QStringLiteral("store.get"));
        QVERIFY(r.done());
        r.ok(1);
        r.fail(ErrorCode::E_INTERNAL);
        r.finish(QJsonObject{{"x", 1}});
        QCOMPARE(got.size(), 1);
        QCOMPARE(
            text(got.first()),
            QStringLiteral(R"({"error":{"code":"E_TIMEOUT","message":"store.get"},"id":"7","ok":false})"));
    }

    // kind 0 is an object result, 1 a null result, 3 an undefined result, 2 a fail. Undefined
    // leaves result out while null keeps it, and an empty message leaves message out.
    void responderEnvelopes_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ok object") << 0 << R"({"id":"a","ok":true,"result":{"k":[1,null]}})";
        QTest::newRow("ok null") << 1 << R"({"id":"a","ok":true,"result":null})";
        QTest::newRow("ok undefined") << 3 << R"({"id":"a","ok":true})";
        QTest::newRow("fail without message")
            << 2 << R"({"error":{"code":"E_INTERNAL"},"id":"a","ok":false})";
    }
    void responderEnvelopes()
    {
        QFETCH(int, kind);
        QFETCH(QString, expected);
        QJsonObject got;
        Responder r(QStringLiteral("a"), [&](const QJsonObject& e) { got = e; });
        if (kind == 0)
            r.ok(QJsonObject{{"k", QJsonArray{1, QJsonValue()}}});
        else if (kind == 1)
            r.ok(QJsonValue());
        else if (kind == 3)
            r.ok(QJsonValue(QJsonValue::Undefined));
        else
            r.fail(ErrorCode::E_INTERNAL, QString());
        QCOMPARE(text(got), expected);
    }

    // An empty id leaves the id out of errorEnvelope's output, while a Responder with an empty id
    // (see immediateAnswerComesOnLaterTurn) still writes "id":"".
    void errorEnvelopeCarriesIdOnlyWhenGiven()
    {
        QCOMPARE(
            text(BridgeRouter::errorEnvelope("", ErrorCode::E_DENIED, "origin not allowed")),
            QStringLiteral(R"({"error":{"code":"E_DENIED","message":"origin not allowed"},"ok":false})"));
        QCOMPARE(text(BridgeRouter::errorEnvelope("3", ErrorCode::E_INTERNAL, "")),
                 QStringLiteral(R"({"error":{"code":"E_INTERNAL"},"id":"3","ok":false})"));
    }

    void pendingKeyFormat()
    {
        QCOMPARE(kelm::bridge::pendingKey(3, "17"), QStringLiteral("3:17"));
        QCOMPARE(kelm::bridge::pendingKey(1, ""), QStringLiteral("1:"));
    }

    // The unknown method is answered after dispatch has returned, never inside it, and leaves
    // nothing pending.
    void unknownMethodAnswersAfterDispatchReturns()
    {
        BridgeRouter router;
        AnswerSpy spy(&router);
        router.dispatch("9", "no.such", {});
        QCOMPARE(spy.count(), 0);
        QVERIFY(spy.wait(1000));
        QCOMPARE(text(spy.at(0)),
                 QStringLiteral(
                     R"({"error":{"code":"E_UNKNOWN_METHOD","message":"no.such"},"id":"9","ok":false})"));
        QCOMPARE(router.pendingCount(), 0);
    }

    // Even a handler that answers inside dispatch has its answer delivered on a later turn.
    void immediateAnswerComesOnLaterTurn()
    {
        BridgeRouter router;
        router.registerMethod(
            method("echo", [](const QJsonObject& args, const ResponderPtr& r) { r->ok(args); }));
        AnswerSpy spy(&router);
        router.dispatch("", "echo", QJsonObject{{"a", 1}});
        QCOMPARE(spy.count(), 0);
        QVERIFY(spy.wait(1000));
        QCOMPARE(text(spy.at(0)), QStringLiteral(R"({"id":"","ok":true,"result":{"a":1}})"));
    }

    // A 30 ms time-out answers E_TIMEOUT with the method's name as the message. The kept
    // responder's answer after that is dropped, so the count stays at 1.
    void timeoutAnswersOnceAndLateAnswerIsDropped()
    {
        BridgeRouter router;
        ResponderPtr kept;
        router.registerMethod(method(
            "slow", [&](const QJsonObject&, const ResponderPtr& r) { kept = r; }, 30));
        AnswerSpy spy(&router);
        router.dispatch("1", "slow", {});
        QVERIFY(spy.wait(2000));
        QCOMPARE(text(spy.at(0)),
                 QStringLiteral(R"({"error":{"code":"E_TIMEOUT","message":"slow"},"id":"1","ok":false})"));
        kept->ok(true);
        QTest::qWait(20);
        QCOMPARE(spy.count(), 1);
    }

    // The answer comes first; waiting well past the 20 ms time-out shows that the time-out sends
    // no second envelope.
    void timeoutAfterAnswerHasNoEffect()
    {
        BridgeRouter router;
        router.registerMethod(method(
            "quick", [](const QJsonObject&, const ResponderPtr& r) { r->ok(1); }, 20));
        AnswerSpy spy(&router);
        router.dispatch("1", "quick", {});
        QVERIFY(spy.wait(1000));
        QTest::qWait(60);
        QCOMPARE(spy.count(), 1);
        QVERIFY(spy.at(0).value("ok").toBool());
    }

    // Once answered, a call holds nothing: its time-out is stopped and the
    // responder goes with the handler's last copy.
    void answeredCallReleasesItsResponder_data()
    {
        QTest::addColumn<bool>("later");
        QTest::newRow("answered at once") << false;
        QTest::newRow("answered later") << true;
    }
    // The weak pointer expires only if the router, its timer and the handler keep no copy after
    // the answer; kept.reset drops the test's own copy.
    void answeredCallReleasesItsResponder()
    {
        QFETCH(bool, later);
        BridgeRouter router;
        std::weak_ptr<Responder> seen;
        ResponderPtr kept;
        router.registerMethod(method("call", [&](const QJsonObject&, const ResponderPtr& r) {
            seen = r;
            if (later)
                kept = r;
            else
                r->ok(1);
        }));
        AnswerSpy spy(&router);
        router.dispatch("1", "call", {});
        if (later) {
            QTest::qWait(10);
            kept->ok(1);
            kept.reset();
        }
        QVERIFY(spy.wait(1000));
        QVERIFY(seen.expired());
        QCOMPARE(router.pendingCount(), 0);
    }

    // A time-out of 0 means none: the call stays pending until reset removes it, and nothing is
    // ever answered.
    void noTimeoutStaysPendingUntilReset()
    {
        BridgeRouter router;
        router.registerMethod(method(
            "dialog", [](const QJsonObject&, const ResponderPtr&) {}, 0));
        AnswerSpy spy(&router);
        router.dispatch("1", "dialog", {});
        QTest::qWait(50);
        QCOMPARE(spy.count(), 0);
        QCOMPARE(router.pendingCount(), 1);
        router.reset();
        QCOMPARE(router.pendingCount(), 0);
    }

    // The generation starts at 1 and reset raises it to 2. The old responder, though it carries
    // the same id "5", emits nothing after the reset; only the new call's answer arrives.
    void resetDropsOldAnswersEvenForReusedCallId()
    {
        BridgeRouter router;
        QList<ResponderPtr> kept;
        router.registerMethod(method(
            "slow", [&](const QJsonObject&, const ResponderPtr& r) { kept << r; }, 0));
        AnswerSpy spy(&router);
        router.dispatch("5", "slow", {});
        QCOMPARE(router.generation(), quint64(1));
        router.reset();
        QCOMPARE(router.generation(), quint64(2));
        router.dispatch("5", "slow", {});
        kept.at(0)->ok(QStringLiteral("old"));
        QTest::qWait(20);
        QCOMPARE(spy.count(), 0);
        kept.at(1)->ok(QStringLiteral("new"));
        QVERIFY(spy.wait(1000));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).value("result").toString(), QStringLiteral("new"));
    }

    // The handler has already answered, but the answer waits for the next turn; reset before that
    // turn drops it.
    void resetBetweenQueueingAndDeliveryDropsAnswer()
    {
        BridgeRouter router;
        router.registerMethod(method("echo", [](const QJsonObject& a, const ResponderPtr& r) { r->ok(a); }));
        AnswerSpy spy(&router);
        router.dispatch("1", "echo", {});
        // The answer is queued; the page changes before the next turn.
        router.reset();
        QTest::qWait(30);
        QCOMPARE(spy.count(), 0);
    }

    // A call reusing the id of a call still waiting is refused, on a later
    // turn; the first goes on and ends once, with its own answer or time-out.
    // The id is free again once that call has ended.
    void reusedPendingCallIdIsRefused_data()
    {
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<QString>("firstEnds");
        QTest::newRow("first answered") << 0 << R"({"id":"x","ok":true,"result":1})";
        QTest::newRow("first timed out")
            << 30 << R"({"error":{"code":"E_TIMEOUT","message":"slow"},"id":"x","ok":false})";
    }
    // The second dispatch never reaches the handler (kept holds one responder), and its refusal
    // still comes on a later turn. With a time-out of 0 the test answers the first call itself;
    // with 30 ms the first call times out.
    void reusedPendingCallIdIsRefused()
    {
        QFETCH(int, timeoutMs);
        QFETCH(QString, firstEnds);
        BridgeRouter router;
        QList<ResponderPtr> kept;
        router.registerMethod(method(
            "slow", [&](const QJsonObject&, const ResponderPtr& r) { kept << r; }, timeoutMs));
        router.registerMethod(method("echo", [](const QJsonObject& a, const ResponderPtr& r) { r->ok(a); }));
        AnswerSpy spy(&router);
        router.dispatch("x", "slow", {});
        router.dispatch("x", "slow", QJsonObject{{"second", true}});
        QCOMPARE(kept.size(), 1);
        QCOMPARE(spy.size(), 0);
        QVERIFY(spy.wait(1000));
        QCOMPARE(
            text(spy.at(0)),
            QStringLiteral(
                R"({"error":{"code":"E_BAD_ARGS","message":"call id already pending: x"},"id":"x","ok":false})"));
        QCOMPARE(router.pendingCount(), 1);
        if (timeoutMs == 0)
            kept.at(0)->ok(1);
        QVERIFY(spy.wait(2000));
        QCOMPARE(text(spy.at(1)), firstEnds);
        kept.at(0)->ok(2); // too late
        // After the first call has ended, the same id is accepted again and answered normally.
        router.dispatch("x", "echo", QJsonObject{{"again", true}});
        QVERIFY(spy.wait(1000));
        QCOMPARE(spy.size(), 3);
        QCOMPARE(text(spy.at(2)), QStringLiteral(R"({"id":"x","ok":true,"result":{"again":true}})"));
        QCOMPARE(router.pendingCount(), 0);
    }

    // A queue of answers grows by moving their bytes, not by copying each.
    void answersMoveWhenTheirQueueGrows() { QVERIFY(QTypeInfo<kelm::bridge::Reply>::isRelocatable); }

    // Time-outs of different lengths each end on time and in their order,
    // whatever order their calls began in.
    void timeoutsEndInTheirOwnOrder()
    {
        BridgeRouter router;
        for (const auto& m :
             {std::make_pair("long", 5000), std::make_pair("mid", 150), std::make_pair("short", 30)})
            router.registerMethod(method(
                m.first, [](const QJsonObject&, const ResponderPtr&) {}, m.second));
        AnswerSpy spy(&router);
        router.dispatch("1", "long", {});
        router.dispatch("2", "mid", {});
        router.dispatch("3", "short", {});
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 2000);
        QCOMPARE(spy.at(0).value("id").toString(), QStringLiteral("3"));
        QCOMPARE(spy.at(1).value("id").toString(), QStringLiteral("2"));
        QCOMPARE(router.pendingCount(), 1);
    }

    // dispatchSync returns the envelope directly with an empty id. A method without kFlagSync gets
    // E_NOT_SYNC, and a sync handler that keeps its responder unanswered gets E_INTERNAL.
    void syncCalls_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ok") << "sync.ok"
                            << R"({"id":"","ok":true,"result":{"a":1}})";
        QTest::newRow("unknown")
            << "nope"
            << R"({"error":{"code":"E_UNKNOWN_METHOD","message":"nope"},"id":"","ok":false})";
        QTest::newRow("not sync")
            << "async"
            << R"({"error":{"code":"E_NOT_SYNC","message":"async"},"id":"","ok":false})";
        QTest::newRow("unsettled")
            << "sync.later"
            << R"({"error":{"code":"E_INTERNAL","message":"sync handler did not settle: sync.later"},"id":"","ok":false})";
    }
    void syncCalls()
    {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        BridgeRouter router;
        ResponderPtr kept;
        const quint32 sync = kelm::bridge::kFlagSync;
        router.registerMethod(method(
            "sync.ok", [](const QJsonObject& a, const ResponderPtr& r) { r->ok(a); }, 20000, sync));
        router.registerMethod(method("async", [](const QJsonObject&, const ResponderPtr& r) { r->ok(1); }));
        router.registerMethod(method(
            "sync.later", [&](const QJsonObject&, const ResponderPtr& r) { kept = r; }, 20000, sync));
        AnswerSpy spy(&router);
        // A later answer from the kept responder changes nothing: answered never fires and nothing
        // stays pending.
        QCOMPARE(text(router.dispatchSync(name, QJsonObject{{"a", 1}})), expected);
        if (kept)
            kept->ok(1); // too late: no effect
        QTest::qWait(10);
        QCOMPARE(spy.count(), 0);
        QCOMPARE(router.pendingCount(), 0);
    }

    // describe puts bridge:1 and the context's members at the top level, and lists methods sorted
    // by name, not by registration order. v defaults to 1.
    void describeListsSortedMethodsAfterContext()
    {
        BridgeRouter router;
        QCOMPARE(text(router.describe()), QStringLiteral(R"({"bridge":1,"methods":[]})"));
        router.setContext(QJsonObject{{"gate", "swf"}});
        auto noop = [](const QJsonObject&, const ResponderPtr& r) { r->ok(QJsonValue()); };
        router.registerMethod(method("b.x", noop));
        MethodSpec a = method("A.y", noop, 0, kelm::bridge::kFlagSync);
        a.v = 3;
        router.registerMethod(a);
        router.registerMethod(method("a.z", noop));
        QCOMPARE(text(router.describe()),
                 QStringLiteral(R"({"bridge":1,"gate":"swf","methods":[{"n":"A.y","sync":true,"v":3},)"
                                R"({"n":"a.z","sync":false,"v":1},{"n":"b.x","sync":false,"v":1}]})"));
        QCOMPARE(router.methodFor("A.y").v, 3);
        // An unknown name gives a default spec: empty name, v 1, no flags, a 20000 ms time-out and
        // no handler.
        const MethodSpec none = router.methodFor("missing");
        QVERIFY(none.name.isEmpty());
        QCOMPARE(none.v, 1);
        QCOMPARE(none.flags, 0u);
        QCOMPARE(none.timeoutMs, 20000);
        QVERIFY(!none.handler);
    }

    // The router is deleted while a call with a 10 ms time-out is pending. Neither the time-out
    // nor the kept responder's later answer may emit anything.
    void destroyedRouterEmitsNothing()
    {
        auto* router = new BridgeRouter;
        ResponderPtr kept;
        router->registerMethod(method(
            "slow", [&](const QJsonObject&, const ResponderPtr& r) { kept = r; }, 10));
        int emitted = 0;
        connect(router, &BridgeRouter::answered, this, [&] { ++emitted; });
        router->dispatch("1", "slow", {});
        delete router;
        kept->ok(1);
        QTest::qWait(40);
        QCOMPARE(emitted, 0);
    }

    void jsSafeJsonEscapesLineSeparators()
    {
        const QString s = QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b") + QChar(0x2029);
        QCOMPARE(kelm::toJsSafeJson(QJsonObject{{"s", s}}), QStringLiteral(R"({"s":"a\u2028b\u2029"})"));
    }

    // Our writer gives Qt's compact text, only the line separators escaped.
    void jsSafeJsonIsQtsText_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::newRow("line separators")
            << QJsonValue(QStringLiteral("a") + QChar(0x2028) + "b" + QChar(0x2029));
        QTest::newRow("escapes") << QJsonValue(QString::fromUtf8("\"\\/\b\f\n\r\t\x01\x1f\x7f"));
        QTest::newRow("non-ASCII") << QJsonValue(QString::fromUtf8("\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"));
        QTest::newRow("lone surrogates")
            << QJsonValue(QString(QChar(0xD800)) + "x" + QChar(0xDC00) + QChar(0xD83D));
        QTest::newRow("numbers") << QJsonValue(QJsonArray{0, -1, qint64(1) << 60, 0.1, -0.0, 1e300, 3.0,
                                                          1.5e-7, 123456789012.5, 18446744073709551616.0,
                                                          -9.3e18, 1e21, 1e-300, 100, qQNaN(), qInf()});
        QTest::newRow("nested") << QJsonValue(
            QJsonObject{{"b", QJsonArray{true, false, QJsonValue(), QJsonObject{}}},
                        {"a", QJsonArray{}},
                        {QString::fromUtf8("\xc3\xa9\n"), "x"}});
    }
    void jsSafeJsonIsQtsText()
    {
        QFETCH(QJsonValue, value);
        const QJsonObject object{{"v", value}, {"id", "1"}};
        // The expected text is Qt's compact output of the same object with only U+2028 and U+2029
        // replaced by their escapes.
        QString expected = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
        expected.replace(QChar(0x2028), QLatin1String("\\u2028"))
            .replace(QChar(0x2029), QLatin1String("\\u2029"));
        QCOMPARE(kelm::toJsSafeJson(object), expected);
    }
};

// A core application without widgets; its event loop runs the later-turn deliveries and the
// time-out timers these tests wait on.
QTEST_GUILESS_MAIN(TestBridgeRouter)
#include "test_bridgerouter.moc"
