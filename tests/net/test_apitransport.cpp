/*
 * Tests kelm::ApiTransport, which picks how calls reach the backend from a ladder of steps: in
 * these tests step 0 keeps the HTTPS URL by name, step 1 swaps the host for a remembered public
 * IPv4 address, and step 2 switches to plain HTTP. The step, a run of successes and the last
 * address persist in a KeyValueStore under "net". Tests therefore seed one store, let it go out of
 * scope, and build the transport on a freshly loaded one to act as a restart. TestTransport
 * replaces the host lookup so that only chosen outcomes arrive, and a LocalBackend serves the
 * HTTPS, HTTP and DNS-over-HTTPS endpoints.
 */
#include "../support/localbackend.h"
#include "../support/testutil.h"
#include "core/deployment.h"
#include "core/keyvaluestore.h"
#include "net/apitransport.h"
#include "net/networkclient.h"

#include <QDateTime>
#include <QFile>
#include <QNetworkAccessManager>
#include <QtTest>

namespace {

using kelm::ApiTransport;

// The system lookup stands still (or fails) on demand, so no test ever asks
// a name server: only "localhost" from the hosts file is looked up for real.
class TestTransport : public ApiTransport
{
public:
    using ApiTransport::ApiTransport;
    // System hands the lookup to the base class, Fail answers later with HostNotFound, and Hold
    // never answers, which leaves the lookup in flight.
    enum class Lookup { System, Fail, Hold };
    // Hold by default, so a test that sets nothing gets no answer and no name server is asked.
    Lookup lookup = Lookup::Hold;
    // Counts every started lookup, held ones included; tests compare it to see whether the
    // transport asked again.
    int lookups = 0;

protected:
    void startHostLookup(const QString& host) override
    {
        ++lookups;
        if (lookup == Lookup::System) {
            ApiTransport::startHostLookup(host);
        } else if (lookup == Lookup::Fail) {
            // Queued, so onHostLookup runs from the event loop after startHostLookup has returned,
            // as a real lookup would, and not inside the caller's own call.
            QMetaObject::invokeMethod(
                this,
                [this, host] {
                    // An empty QHostInfo with only an error set, so it carries no addresses.
                    QHostInfo none;
                    none.setError(QHostInfo::HostNotFound);
                    onHostLookup(host, none);
                },
                Qt::QueuedConnection);
        }
    }
};

// Each call loads whatever the store file holds at that moment, so a store made after another has
// gone out of scope reads the values that one set.
std::unique_ptr<kelm::KeyValueStore> freshStore()
{
    auto s = std::make_unique<kelm::KeyValueStore>();
    s->load();
    return s;
}

} // namespace

class TestApiTransport : public QObject
{
    Q_OBJECT
    kelmtest::LocalBackend m_backend;

    // Deleting the file makes the next freshStore() start empty, with no step, streak or
    // remembered address.
    void resetStore() { QFile::remove(kelm::KeyValueStore::filePath()); }

private slots:
    // The POST route gives ladderAgainstBackend an endpoint that answers. trustCa lets TLS to the
    // local backend verify. The deployment points the resolver at the backend, so its /resolve log
    // shows every query.
    void initTestCase()
    {
        QVERIFY(m_backend.start());
        m_backend.trustCa();
        m_backend.route("POST", "/ok", "{}");
        kelm::setDeployment(kelm::DeploymentSettings(
            QJsonObject{{kelm::DeploymentSettings::DohResolverUrl, m_backend.dohUrl()}}));
    }
    void init()
    {
        // Runs before each test, so no stored state, injected fault or request log carries over
        // between them.
        resetStore();
        m_backend.clearFaults();
        m_backend.clearLog();
    }

    void isPublicIPv4_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("isPublic");
        QTest::addColumn<bool>("withLoopback");
        QTest::newRow("public") << "203.0.113.7" << true << true;
        QTest::newRow("8.8.8.8") << "8.8.8.8" << true << true;
        QTest::newRow("zero") << "0.0.0.0" << false << false;
        QTest::newRow("broadcast") << "255.255.255.255" << false << false;
        QTest::newRow("0/8") << "0.1.2.3" << false << false;
        QTest::newRow("10/8") << "10.0.0.5" << false << false;
        QTest::newRow("loopback") << "127.0.0.1" << false << true;
        QTest::newRow("multicast") << "224.0.0.1" << false << false;
        QTest::newRow("172.16/12") << "172.31.255.1" << false << false;
        QTest::newRow("172.32 is public") << "172.32.0.1" << true << true;
        QTest::newRow("192.168/16") << "192.168.1.1" << false << false;
        QTest::newRow("169.254/16") << "169.254.3.4" << false << false;
        QTest::newRow("100.64/10") << "100.127.0.1" << false << false;
        QTest::newRow("100.128 is public") << "100.128.0.1" << true << true;
        QTest::newRow("ipv6") << "::1" << false << false;
        QTest::newRow("text") << "example.com" << false << false;
        QTest::newRow("short form") << "127.1" << false << false;
        QTest::newRow("empty") << "" << false << false;
    }
    void isPublicIPv4()
    {
        QFETCH(QString, text);
        QFETCH(bool, isPublic);
        QFETCH(bool, withLoopback);
        // Each row runs under the default policy and again with loopback allowed.
        QCOMPARE(ApiTransport::isPublicIPv4(text), isPublic);
        QCOMPARE(ApiTransport::isPublicIPv4(text, ApiTransport::AddressPolicy::AllowLoopback), withLoopback);
    }

    // Stored values as read back on construction: a streak of 99 is held to 30 and -4 to 0. Step 7
    // is out of range and falls to 0, while its huge streak still clamps to 30. Text values count
    // as nothing, giving 0 and 0.
    void restoresStoredState_data()
    {
        QTest::addColumn<QJsonValue>("step");
        QTest::addColumn<QJsonValue>("streak");
        QTest::addColumn<int>("wantStep");
        QTest::addColumn<int>("wantStreak");
        QTest::newRow("2 / 28") << QJsonValue(2) << QJsonValue(28) << 2 << 28;
        QTest::newRow("1 / 99") << QJsonValue(1) << QJsonValue(99) << 1 << 30;
        QTest::newRow("2 / -4") << QJsonValue(2) << QJsonValue(-4) << 2 << 0;
        QTest::newRow("7 / huge") << QJsonValue(7) << QJsonValue(1e300) << 0 << 30;
        QTest::newRow("text") << QJsonValue("2") << QJsonValue("5") << 0 << 0;
    }
    void restoresStoredState()
    {
        QFETCH(QJsonValue, step);
        QFETCH(QJsonValue, streak);
        QFETCH(int, wantStep);
        QFETCH(int, wantStreak);
        {
            // This store goes out of scope at the closing brace, before the transport's own store
            // loads the file.
            auto s = freshStore();
            s->setValue("net", "apiStep", step);
            s->setValue("net", "apiOkStreak", streak);
        }
        auto store = freshStore();
        kelmtest::MessageCapture cap;
        TestTransport t(store.get());
        QCOMPARE(int(t.step()), wantStep);
        QCOMPARE(t.okStreak(), wantStreak);
        // The restore line is logged only when a non-zero step comes back. Its text names the step
        // through stepName and shows the clamped streak out of 30; for example, "1 / 99" gives the
        // name for step 1 and 30/30.
        const QString line = cap.find("[api] bac van chuyen da nho tu lan truoc:");
        if (wantStep == 0)
            QVERIFY(line.isEmpty());
        else
            QCOMPARE(line,
                     QStringLiteral("[api] bac van chuyen da nho tu lan truoc: %1 | chuoi chay em: %2/30")
                         .arg(ApiTransport::stepName(wantStep))
                         .arg(wantStreak));
    }

    // From step 2 with a stored streak of 28, the first success makes 29 and keeps the step. The
    // second reaches 30 and climbs, to step 1 when an address is remembered for the host,
    // otherwise straight to step 0.
    void climbsAfterStreak_data()
    {
        QTest::addColumn<bool>("ipKnown");
        QTest::addColumn<int>("target");
        QTest::newRow("address known") << true << 1;
        QTest::newRow("no address") << false << 0;
    }
    void climbsAfterStreak()
    {
        QFETCH(bool, ipKnown);
        QFETCH(int, target);
        {
            auto s = freshStore();
            s->setValue("net", "apiStep", 2);
            s->setValue("net", "apiOkStreak", 28);
            if (ipKnown)
                s->setValue("net", "apiLastIp",
                            QJsonObject{{"host", "backend.kelm.test"}, {"ip", "203.0.113.7"}, {"atMs", 0}});
        }
        auto store = freshStore();
        TestTransport t(store.get());
        // Shows the transport the backend host, which is the host the remembered address belongs
        // to.
        t.rewriteUrl(QUrl("https://backend.kelm.test/api/x"));
        t.noteSuccess();
        QCOMPARE(int(t.step()), 2);
        // Capture starts only now, so the line found must come from the climbing success.
        kelmtest::MessageCapture cap;
        t.noteSuccess();
        QCOMPARE(int(t.step()), target);
        // A climb asks for a reset, and the store gets the new step and a streak back at 0.
        QVERIFY(t.resetRequested());
        QVERIFY(cap.find("[api] doi duong goi backend: http -> ")
                    .endsWith("| chay em 30 luot -> do lai duong tot hon" +
                              QString(ipKnown ? " | ip=203.0.113.7" : "")));
        QCOMPARE(store->value("net", "apiStep").toInt(), target);
        QCOMPARE(store->value("net", "apiOkStreak").toInt(), 0);
    }

    // Traced rules: a success between two failures clears the count, so "csc" stays at 0, while
    // two failures in a row move one step. From step 0, a last Connection failure with a known
    // address goes to step 1, otherwise to 2. ServerReached neither counts nor breaks a run, so
    // "crc" still moves to 1. Step 1 goes to 2, and step 2 wraps to 0.
    void failureSequences_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<bool>("ipKnown");
        QTest::addColumn<QString>("events"); // s success, c Connection, o Other, r ServerReached
        QTest::addColumn<int>("end");
        QTest::newRow("fail ok fail") << 0 << true << "csc" << 0;
        QTest::newRow("two connection, ip") << 0 << true << "cc" << 1;
        QTest::newRow("two connection, no ip") << 0 << false << "cc" << 2;
        QTest::newRow("last kind other") << 0 << true << "co" << 2;
        QTest::newRow("reached never moves") << 0 << true << "rrrr" << 0;
        QTest::newRow("reached between") << 0 << true << "crc" << 1;
        QTest::newRow("step 1 down") << 1 << true << "oo" << 2;
        QTest::newRow("step 2 wraps") << 2 << true << "oo" << 0;
    }
    void failureSequences()
    {
        QFETCH(int, start);
        QFETCH(bool, ipKnown);
        QFETCH(QString, events);
        QFETCH(int, end);
        {
            auto s = freshStore();
            s->setValue("net", "apiStep", start);
            if (ipKnown)
                s->setValue("net", "apiLastIp",
                            QJsonObject{{"host", "backend.kelm.test"}, {"ip", "203.0.113.7"}});
        }
        auto store = freshStore();
        TestTransport t(store.get());
        t.rewriteUrl(QUrl("https://backend.kelm.test/api/x"));
        for (QChar e : events) {
            if (e == 's')
                t.noteSuccess();
            else
                t.noteFailure(e == 'c'   ? ApiTransport::Connection
                              : e == 'o' ? ApiTransport::Other
                                         : ApiTransport::ServerReached);
        }
        QCOMPARE(int(t.step()), end);
        // The reset flag is set exactly when the step changed.
        QCOMPARE(t.resetRequested(), end != start);
        QCOMPARE(store->value("net", "apiStep").toInt(), start == end ? start : end);
    }

    // Two Other failures with no remembered address move step 0 to 2 in memory. A read-only store
    // leaves the file untouched, so a later load finds no step.
    void readOnlyStoreWritesNothing()
    {
        auto store = freshStore();
        store->setReadOnly(true);
        TestTransport t(store.get());
        t.noteFailure(ApiTransport::Other);
        t.noteFailure(ApiTransport::Other);
        QCOMPARE(int(t.step()), 2);
        QVERIFY(freshStore()->value("net", "apiStep").isUndefined());
    }

    // Step 0 returns the URL as given. Step 2 swaps https for http, dropping an explicit 443 but
    // keeping 8443. Step 1 puts the remembered address in the host and keeps port, path and query.
    // Hosts with no remembered address, and non-https schemes, pass through unchanged.
    void rewriteUrl_data()
    {
        QTest::addColumn<int>("step");
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("host");
        QTest::newRow("by name") << 0 << "https://backend.kelm.test/api/x"
                                 << "https://backend.kelm.test/api/x"
                                 << "";
        QTest::newRow("http drops 443") << 2 << "https://backend.kelm.test:443/api/x"
                                        << "http://backend.kelm.test/api/x"
                                        << "";
        QTest::newRow("http keeps other port") << 2 << "https://backend.kelm.test:8443/api/x"
                                               << "http://backend.kelm.test:8443/api/x"
                                               << "";
        QTest::newRow("to address") << 1 << "https://backend.kelm.test:8443/api/x?q=1"
                                    << "https://203.0.113.7:8443/api/x?q=1"
                                    << "backend.kelm.test";
        QTest::newRow("other host has no address") << 1 << "https://other.kelm.test/api/x"
                                                   << "https://other.kelm.test/api/x"
                                                   << "";
        QTest::newRow("other scheme") << 2 << "ftp://backend.kelm.test/x"
                                      << "ftp://backend.kelm.test/x"
                                      << "";
    }
    void rewriteUrl()
    {
        QFETCH(int, step);
        QFETCH(QString, in);
        QFETCH(QString, out);
        QFETCH(QString, host);
        {
            auto s = freshStore();
            s->setValue("net", "apiStep", step);
            s->setValue("net", "apiLastIp",
                        QJsonObject{{"host", "backend.kelm.test"}, {"ip", "203.0.113.7"}});
        }
        auto store = freshStore();
        TestTransport t(store.get());
        // Preset to a non-empty value, so rows that expect "" prove rewriteUrl clears hostOut
        // instead of leaving it. In the address row it carries the original host name.
        QByteArray hostOut = "stale";
        QCOMPARE(t.rewriteUrl(QUrl(in), &hostOut).toString(), out);
        QCOMPARE(QString::fromLatin1(hostOut), host);
    }

    // A record one day old is used, and one 31 days old is dropped with a line. A private address
    // is dropped silently, and a record without atMs is used.
    void rememberedAddress_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("line");
        // Taken once while the rows are built, so every row's age is measured from the same
        // moment.
        const double now = double(QDateTime::currentMSecsSinceEpoch());
        QTest::newRow("fresh") << QJsonObject{{"host", "h.kelm.test"},
                                              {"ip", "203.0.113.9"},
                                              {"atMs", now - 86400000.0}}
                               << "203.0.113.9"
                               << "[api] IP du phong nho tu lan truoc: h.kelm.test -> 203.0.113.9";
        QTest::newRow("31 days old") << QJsonObject{{"host", "h.kelm.test"},
                                                    {"ip", "203.0.113.9"},
                                                    {"atMs", now - 31 * 86400000.0}}
                                     << ""
                                     << "[api] IP nho cho h.kelm.test da qua han - bo qua";
        QTest::newRow("private") << QJsonObject{{"host", "h.kelm.test"}, {"ip", "10.0.0.5"}} << ""
                                 << "";
        QTest::newRow("no time") << QJsonObject{{"host", "h.kelm.test"}, {"ip", "203.0.113.9"}}
                                 << "203.0.113.9"
                                 << "[api] IP du phong nho tu lan truoc: h.kelm.test -> 203.0.113.9";
    }
    void rememberedAddress()
    {
        QFETCH(QJsonObject, record);
        QFETCH(QString, ip);
        QFETCH(QString, line);
        freshStore()->setValue("net", "apiLastIp", record);
        auto store = freshStore();
        kelmtest::MessageCapture cap;
        TestTransport t(store.get());
        QCOMPARE(t.fallbackIp(), ip);
        // Constructing the transport must log exactly this one line, or nothing.
        QCOMPARE(cap.lines(), line.isEmpty() ? QStringList() : QStringList{line});
    }

    // The remembered address stays in use, with one warning, while the name
    // does not resolve; no resolver query is made for it.
    void storedAddressOutlivesFailedLookup()
    {
        freshStore()->setValue("net", "apiLastIp",
                               QJsonObject{{"host", "backend.kelm.test"}, {"ip", "203.0.113.9"}});
        auto store = freshStore();
        TestTransport t(store.get());
        // With the lookup failing, the remembered address stays the fallback and is named in the
        // warning.
        t.lookup = TestTransport::Lookup::Fail;
        // The first two timing fields are 0 here, unlike 60000 in lookupsAreSpaced, so the second
        // rewriteUrl may start a new lookup; t.lookups reaching 2 confirms it.
        t.setTiming({0, 0, 6000});
        kelmtest::MessageCapture cap;
        t.rewriteUrl(QUrl("https://backend.kelm.test/api/x"));
        QTRY_COMPARE(
            cap.count(
                "[api] khong phan giai duoc backend.kelm.test - dung IP da nho tu lan truoc: 203.0.113.9"),
            1);
        t.rewriteUrl(QUrl("https://backend.kelm.test/api/x"));
        QTRY_COMPARE(t.lookups, 2);
        // Gives a late warning time to arrive before checking that the second failure added none.
        QTest::qWait(50);
        QCOMPARE(cap.count("[api] khong phan giai duoc"), 1);
        QCOMPARE(t.fallbackIp(), QStringLiteral("203.0.113.9"));
        // Having an address already, the transport asks the resolver nothing.
        QCOMPARE(m_backend.httpRequests("/resolve").size(), 0);
    }

    void lookupsAreSpaced()
    {
        // No store, so there is no remembered address and nothing is persisted.
        TestTransport t(nullptr);
        t.lookup = TestTransport::Lookup::Fail;
        t.setTiming({60000, 60000, 6000});
        t.setResolverUrl(QUrl("https://127.0.0.1:1/resolve")); // refused at once, stays on loopback
        t.rewriteUrl(QUrl("https://backend.kelm.test/api/x"));
        t.rewriteUrl(QUrl("https://backend.kelm.test/api/x")); // in flight
        // The failure is queued, so the second call ran while the first lookup was still open and
        // started none.
        QTRY_COMPARE(t.lookups, 1);
        // Lets the queued failure land; the third call then falls inside the 60000 ms spacing and
        // starts no lookup.
        QTest::qWait(20);
        t.rewriteUrl(QUrl("https://backend.kelm.test/api/x")); // too soon
        QCOMPARE(t.lookups, 1);
    }

    // Only type 1 answers whose trimmed data is a public IPv4 address are taken. A private one is
    // skipped for the next, a CNAME (type 5) is passed over, and a type given as the string "1" is
    // not accepted. Rows with nothing public, or with no answers, give no address.
    void resolverFindsPublicAddress_data()
    {
        QTest::addColumn<QJsonArray>("answers");
        QTest::addColumn<QString>("ip");
        QTest::newRow("private first") << QJsonArray{QJsonObject{{"type", 1}, {"data", "192.168.1.1"}},
                                                     QJsonObject{{"type", 1}, {"data", " 203.0.113.7 "}}}
                                       << "203.0.113.7";
        QTest::newRow("cname then address")
            << QJsonArray{QJsonObject{{"type", 5}, {"data", "alias.kelm.test."}},
                          QJsonObject{{"type", 1}, {"data", "198.51.100.2"}}}
            << "198.51.100.2";
        QTest::newRow("type as text")
            << QJsonArray{QJsonObject{{"type", "1"}, {"data", "198.51.100.2"}}} << "";
        QTest::newRow("nothing public") << QJsonArray{QJsonObject{{"type", 1}, {"data", "10.1.1.1"}}} << "";
        QTest::newRow("empty") << QJsonArray{} << "";
    }
    void resolverFindsPublicAddress()
    {
        QFETCH(QJsonArray, answers);
        QFETCH(QString, ip);
        // Programs the backend resolver's answer for the name before the transport asks.
        QVERIFY(m_backend.dnsAnswer("backend.kelm.test", answers));
        auto store = freshStore();
        TestTransport t(store.get());
        t.lookup = TestTransport::Lookup::Fail;
        kelmtest::MessageCapture cap;
        t.rewriteUrl(QUrl("https://backend.kelm.test/api/x"));
        QTRY_COMPARE(m_backend.httpRequests("/resolve").size(), 1);
        QTRY_VERIFY(cap.count("[api] trinh phan giai DNS-over-HTTPS") == 1);
        // Expected once in every row, including those where the resolver then finds an address.
        QCOMPARE(cap.count("[api] khong lay duoc IPv4 cho backend.kelm.test - bac https+IP se bi bo qua"), 1);
        QCOMPARE(t.fallbackIp(), ip);
        const QJsonObject req = m_backend.httpRequests("/resolve")[0];
        // The query asks for A records of the host, in JSON form.
        QCOMPARE(req["query"].toString(), QStringLiteral("name=backend.kelm.test&type=A"));
        QCOMPARE(req["headers"].toObject()["Accept"].toString(), QStringLiteral("application/dns-json"));
        // The stored record's ip equals the found address, or is empty when none was found. Host
        // and a current atMs are checked only when one was found.
        const QJsonObject rec = store->value("net", "apiLastIp").toObject();
        QCOMPARE(rec["ip"].toString(), ip);
        if (!ip.isEmpty()) {
            QCOMPARE(rec["host"].toString(), QStringLiteral("backend.kelm.test"));
            QVERIFY(qAbs(rec["atMs"].toDouble() - QDateTime::currentMSecsSinceEpoch()) < 60000);
        }
    }

    // The resolver replies with a body that is not valid JSON; the transport logs that no usable
    // IPv4 came back and keeps no address.
    void resolverReplyNotJson()
    {
        QVERIFY(m_backend.command({{"cmd", "dns"}, {"name", "backend.kelm.test"}, {"raw", "[1,2"}})["ok"]
                    .toBool());
        TestTransport t(nullptr);
        t.lookup = TestTransport::Lookup::Fail;
        kelmtest::MessageCapture cap;
        t.rewriteUrl(QUrl("https://backend.kelm.test/api/x"));
        QTRY_COMPARE(
            cap.count("[api] trinh phan giai DNS-over-HTTPS khong cho IPv4 dung duoc cho backend.kelm.test"),
            1);
        QVERIFY(t.fallbackIp().isEmpty());
    }

    // A well-formed answer with a public address, padded past 70000 characters, is treated as a
    // failed query, and no address is taken from it.
    void resolverAnswerTooLarge()
    {
        const QString big =
            QStringLiteral("{\"Answer\":[{\"type\":1,\"data\":\"203.0.113.7\"}],\"pad\":\"%1\"}")
                .arg(QString(70000, QLatin1Char('x')));
        QVERIFY(
            m_backend.command({{"cmd", "dns"}, {"name", "backend.kelm.test"}, {"raw", big}})["ok"].toBool());
        TestTransport t(nullptr);
        t.lookup = TestTransport::Lookup::Fail;
        kelmtest::MessageCapture cap;
        t.rewriteUrl(QUrl("https://backend.kelm.test/api/x"));
        QTRY_COMPARE(cap.count("[api] hoi trinh phan giai DNS-over-HTTPS that bai cho backend.kelm.test"), 1);
        QVERIFY(t.fallbackIp().isEmpty());
    }

    // The whole ladder against the local backend: HTTPS fails at the TLS
    // layer, the ladder goes to HTTPS by address (the request then carries the
    // host name), then to plain HTTP, where the backend answers. A new
    // transport on the same stored state starts at plain HTTP, and climbs
    // back once HTTPS works again.
    void ladderAgainstBackend()
    {
        QNetworkAccessManager nam;
        auto store = freshStore();
        auto t = std::make_unique<TestTransport>(store.get(), ApiTransport::AddressPolicy::AllowLoopback);
        t->lookup = TestTransport::Lookup::System; // "localhost" from the hosts file
        kelm::NetworkClient client(&nam);
        client.setTransport(t.get());
        // From here the backend closes HTTPS connections; the test expects four HTTPS calls in a
        // row to fail under this one fault.
        QVERIFY(m_backend.fault("close", {{"scheme", "https"}, {"count", -1}}));
        int oks = 0, errs = 0;
        // Each call waits for its success or error callback before returning, so the counters and
        // the step are settled when checked.
        auto call = [&] {
            const int before = oks + errs;
            client.postJson(
                m_backend.url("/ok"), "{}", [&](QByteArray) { ++oks; }, [&](QString) { ++errs; }, 10000);
            QTRY_VERIFY(oks + errs > before);
        };
        // Call 1 fails by name, and the system lookup records 127.0.0.1. Call 2 fails too, and the
        // two failures move to step 1. Calls 3 and 4 fail by address and move to step 2.
        call();
        QTRY_COMPARE(t->fallbackIp(), QStringLiteral("127.0.0.1"));
        call();
        QCOMPARE(int(t->step()), 1);
        call();
        call();
        QCOMPARE(int(t->step()), 2);
        QCOMPARE(errs, 4);
        // Call 5 goes over plain HTTP and is the only one the backend logs under /ok, since the
        // HTTPS ones were closed before reaching the route.
        call();
        QCOMPARE(oks, 1);
        const auto seen = m_backend.httpRequests("/ok");
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0]["scheme"].toString(), QStringLiteral("http"));
        QCOMPARE(store->value("net", "apiStep").toInt(), 2);
        QCOMPARE(store->value("net", "apiLastIp").toObject()["ip"].toString(), QStringLiteral("127.0.0.1"));

        // "Restart": a new store and transport read what was left.
        client.setTransport(nullptr);
        // The client drops its pointer first, then the old transport is destroyed before a new
        // store reads the file.
        t.reset();
        store = freshStore();
        kelmtest::MessageCapture cap;
        t = std::make_unique<TestTransport>(store.get(), ApiTransport::AddressPolicy::AllowLoopback);
        client.setTransport(t.get());
        QCOMPARE(int(t->step()), 2);
        QCOMPARE(cap.count("[api] bac van chuyen da nho tu lan truoc: http | chuoi chay em: 0/30"), 1);

        // HTTPS is back; 30 plain successes climb to HTTPS by address, where
        // the certificate is checked against the host name.
        m_backend.clearFaults();
        // The stored streak lags the count in memory: 29 successes leave 25 in the store.
        for (int i = 0; i < 29; ++i)
            t->noteSuccess();
        QCOMPARE(store->value("net", "apiOkStreak").toInt(), 25);
        m_backend.clearLog();
        // This success is the 30th, so the transport climbs to step 1 with the address remembered.
        call();
        QCOMPARE(int(t->step()), 1);
        call();
        QCOMPARE(oks, 3);
        const QJsonObject last = m_backend.httpRequests("/ok").last();
        QCOMPARE(last["scheme"].toString(), QStringLiteral("https"));
        QCOMPARE(last["headers"].toObject()["Host"].toString(), QStringLiteral("localhost"));
    }

    void cleanupTestCase() { m_backend.stop(); }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KelmVollo"));
    TestApiTransport t;
    return QTest::qExec(&t, argc, argv);
}
#include "test_apitransport.moc"
