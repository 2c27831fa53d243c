/*
 * Tests turning Qt cookies into WinInet cookie entries, importing them into the WinInet store and
 * clearing them again, against the win32 test double. The deployment's portal cookie domain is set
 * once for the whole run. Each test starts with an empty fake store. selection checks which
 * cookies buildWinInetCookies keeps and the URL and text it makes for each. The other tests check
 * the store's contents and the log lines.
 */
#include "../support/testutil.h"
#include "core/deployment.h"
#include "game/wininetcookies.h"
#include "platform/win32/win32_testing.h"

#include <QtTest>

using kelm::WinInetCookieEntries;

namespace win32test = kelm::win32test;

class TestWinInetCookies : public QObject
{
    Q_OBJECT

    static QNetworkCookie cookie(const QByteArray& name, const QString& domain, bool secure = false,
                                 const QDateTime& expires = QDateTime(), const QString& path = QString())
    {
        // The value is "v-" plus the name, so importAndClear can check each stored value from its
        // name alone.
        QNetworkCookie c(name, "v-" + name);
        c.setDomain(domain);
        c.setSecure(secure);
        c.setPath(path);
        // An invalid date leaves the cookie without an expiry, a session cookie.
        if (expires.isValid())
            c.setExpirationDate(expires);
        return c;
    }

private slots:
    void initTestCase()
    {
        // Stored with odd case and a dot: the accessor normalises it.
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"portalCookieDomain", ".Zing.Test"}}));
    }
    // Empties the fake store so cookies from one test never reach the next; selection relies on
    // this to prove that building writes nothing.
    void init() { win32test::resetNetwork(); }

    void selection_data()
    {
        QTest::addColumn<QNetworkCookie>("cookie");
        QTest::addColumn<QString>("url"); // empty: not copied
        QTest::addColumn<QString>("text");
        const QDateTime now = QDateTime::currentDateTimeUtc();
        QTest::newRow("leading dot") << cookie("sid", ".zing.test") << "http://zing.test/"
                                     << "sid=v-sid; domain=.zing.test; path=/";
        // Spaces are trimmed and case lowered: " Play.ZING.test " becomes play.zing.test, and the
        // given path /g is kept.
        QTest::newRow("subdomain, path")
            << cookie("a", " Play.ZING.test ", false, QDateTime(), "/g") << "http://play.zing.test/"
            << "a=v-a; domain=play.zing.test; path=/g";
        // Ends in the portal domain's letters but not at a dot boundary, so it is left out.
        QTest::newRow("look-alike") << cookie("x", "evilzing.test") << ""
                                    << "";
        QTest::newRow("other domain") << cookie("x", ".zing.test.evil") << ""
                                      << "";
        QTest::newRow("no domain") << cookie("x", "") << ""
                                   << "";
        // Already expired, so nothing is built for it.
        QTest::newRow("expired a second ago") << cookie("x", "zing.test", false, now.addSecs(-1)) << ""
                                              << "";
        QTest::newRow("expires tomorrow")
            << cookie("t", "zing.test", false, now.addDays(1)) << "http://zing.test/"
            << "t=v-t; domain=zing.test; path=/";
        // A secure cookie gets an https URL and a trailing "; secure".
        QTest::newRow("secure") << cookie("s", ".zing.test", true) << "https://zing.test/"
                                << "s=v-s; domain=.zing.test; path=/; secure";
    }
    void selection()
    {
        QFETCH(QNetworkCookie, cookie);
        QFETCH(QString, url);
        QFETCH(QString, text);
        const WinInetCookieEntries built = kelm::buildWinInetCookies({cookie});
        const WinInetCookieEntries expected = url.isEmpty()
                                                  ? WinInetCookieEntries()
                                                  : WinInetCookieEntries{kelm::WinInetCookieEntry(url, text)};
        QCOMPARE(built, expected);
        // Building only makes entries; it never writes to the store.
        QVERIFY(win32test::cookies().empty());
    }

    void importAndClear()
    {
        kelmtest::MessageCapture log;
        QVERIFY(kelm::importSessionCookiesToWinInet({}).isEmpty());
        QVERIFY(log.lines().isEmpty());

        const WinInetCookieEntries entries = kelm::importSessionCookiesToWinInet(
            {cookie("sid", ".zing.test"), cookie("o", "other.test"), cookie("s", "pay.zing.test", true)});
        // other.test is outside the portal domain, so two of the three are imported.
        QCOMPARE(entries.size(), 2);
        QCOMPARE(log.count("[tarnax] nap 2 cookie phien Zing vao kho WinINet (session-only)"), 1);
        auto store = win32test::cookies();
        QCOMPARE(int(store.size()), 2);
        for (const auto& c : store) {
            QVERIFY(c.session);
            QCOMPARE(QByteArray::fromStdString(c.value), "v-" + QByteArray::fromStdString(c.name));
        }

        // An entry without a name is never expired; the rest go.
        WinInetCookieEntries toClear = entries;
        toClear.append(kelm::WinInetCookieEntry("http://zing.test/", "=bad; domain=.zing.test; path=/"));
        kelm::clearWinInetSessionCookies(toClear);
        QVERIFY(win32test::cookies().empty());
        // The count covers every entry passed, three here, though the store held two.
        QCOMPARE(log.count("[tarnax] don 3 cookie phien khoi kho WinINet"), 1);
        kelm::clearWinInetSessionCookies({});
        // An empty list logs nothing, so the count stays at one.
        QCOMPARE(log.count("[tarnax] don "), 1);
    }

    void refusedCookieIsLeftOut()
    {
        kelmtest::MessageCapture log;
        // Makes every cookie write in the fake fail with this error until it is set back to 0.
        win32test::setCookieFailure(12006);
        const WinInetCookieEntries entries =
            kelm::importSessionCookiesToWinInet({cookie("sid", ".zing.test")});
        win32test::setCookieFailure(0);
        QVERIFY(entries.isEmpty());
        QVERIFY(win32test::cookies().empty());
        QCOMPARE(log.count("[tarnax] InternetSetCookie that bai (err=12006) cho http://zing.test/"), 1);
        // With nothing imported, no summary line is logged.
        QCOMPARE(log.count("[tarnax] nap"), 0);
    }
};

QTEST_MAIN(TestWinInetCookies)
#include "test_wininetcookies.moc"
