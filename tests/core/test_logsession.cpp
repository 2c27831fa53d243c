/*
 * Tests the per-process log session: a session id made once and cleaned when set, a header line
 * that carries a wrapped key, and sealing of log lines that a tool run through
 * kelmtest::runKelmCrypto opens with the matching private key. initTestCase must run first,
 * because it makes a key pair in a temporary folder and installs a deployment holding its public
 * key. Every later test seals under that key. The session id, the key and the IV are state shared
 * by the whole process, so the tests see each other's effects.
 */
#include "../support/kelmcryptotest.h"
#include "core/logfile.h"
#include "core/logsession.h"

#include <QTemporaryDir>
#include <QtTest>

#include <thread>
#include <vector>

class TestLogSession : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    kelmtest::KeyPair m_keys;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // The key pair's files sit under m_dir, which QTemporaryDir deletes when the test object
        // is destroyed.
        m_keys = kelmtest::generateKeyPair(m_dir.path());
        QVERIFY(m_keys.isValid());
        kelm::setDeployment(
            kelm::DeploymentSettings(kelmtest::testDeployment(QByteArray(), m_keys.publicPem)));
        // Confirms the session reads its public key from the installed deployment before any line
        // is sealed with it.
        QCOMPARE(kelm::logsession::logPublicKeyPem(), m_keys.publicPem);
    }

    void sessionIdIsMadeOnce()
    {
        const QString id = kelm::logsession::sessionId();
        // 36 characters is a UUID written as 32 hex digits and four hyphens, in 8-4-4-4-12 groups,
        // with no braces.
        QCOMPARE(id.size(), 36);
        QVERIFY(!id.contains('{') && !id.contains('}'));
        QCOMPARE(kelm::logsession::sessionId(), id);
        // Nothing has set a user id at this point, so it stays empty.
        QVERIFY(kelm::logsession::userId().isEmpty());
    }

    void setSessionId_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("stored");
        QTest::newRow("slashes and colons") << "ab/cd:ef"
                                            << "abcdef";
        QTest::newRow("only slashes") << "///"
                                      << "";
        // An id longer than 64 characters is cut to its first 64.
        QTest::newRow("100 letters") << QString(100, 'q') << QString(64, 'q');
        QTest::newRow("kept punctuation") << "a.b_c-d"
                                          << "a.b_c-d";
    }
    void setSessionId()
    {
        QFETCH(QString, id);
        QFETCH(QString, stored);
        // Setting "before" first gives rows that clean to nothing something to compare against: an
        // empty result leaves the earlier id in place instead of storing "".
        kelm::logsession::setSessionId("before");
        kelm::logsession::setSessionId(id);
        QCOMPARE(kelm::logsession::sessionId(), stored.isEmpty() ? QStringLiteral("before") : stored);
    }

    void sanitizeKeepsAccentedLetters()
    {
        QCOMPARE(kelm::logsession::sanitizeId(QStringLiteral("Nguyễn Văn Đức"), 64),
                 QStringLiteral("NguyễnVănĐức"));
        // The spaces are dropped before the length limit applies, so "abcdef" is cut to 3 and
        // gives "abc", not "ab".
        QCOMPARE(kelm::logsession::sanitizeId(QStringLiteral("ab cd ef"), 3), QStringLiteral("abc"));
        // Letters and digits only: no superscripts, fractions or Roman numerals.
        QCOMPARE(kelm::logsession::sanitizeId(QStringLiteral("x²½Ⅻ٣9"), 64), QStringLiteral("x٣9"));
    }

    void headerLineCarriesTheWrappedKey()
    {
        const QByteArray header = kelm::logsession::headerLine();
        QVERIFY(header.startsWith("#KXLOG1 "));
        QVERIFY(header.endsWith('\n'));
        QVERIFY(!header.contains('\r'));
        // mid(8) skips the 8 bytes of "#KXLOG1 " and chopped(1) drops the newline, which leaves
        // exactly the wrapped key.
        QCOMPARE(header.mid(8).chopped(1), kelm::logsession::wrappedKey());
        QCOMPARE(header, kelm::logsession::headerLine()); // one key per process
    }

    void sealEmptyIsEmpty() { QVERIFY(kelm::logsession::seal(QByteArray()).isEmpty()); }

    // Lines sealed on several threads at once open under the wrapped key.
    void sealedLinesOpenWithThePrivateKey()
    {
        // Each thread writes only its own slot, and the vector is sized before any thread starts,
        // so it never reallocates and needs no lock.
        std::vector<QByteArray> sealed(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                sealed[size_t(t)] = kelm::logsession::seal(QStringLiteral("dòng %1").arg(t).toUtf8());
            });
        for (auto& th : threads)
            th.join();
        // Builds a file as the decrypt command reads it: the header first, then each sealed line
        // behind an ordinary 'I' log-line prefix.
        QByteArray file = kelm::logsession::headerLine();
        for (const QByteArray& s : sealed)
            file += kelm::logfile::linePrefix('I', 0) + s + '\n';
        const QString path = m_dir.filePath("sealed.log");
        QVERIFY(kelmtest::writeAll(path, file));
        // The command must unwrap the header's key with the private key before it can open any
        // line.
        const auto r = kelmtest::runKelmCrypto({"decrypt-log", "--private", m_keys.privatePath, path});
        QVERIFY2(r.ok, r.err.constData());
        const QJsonArray lines = kelmtest::parseObject(r.out).value("lines").toArray();
        QCOMPARE(lines.size(), 8);
        // The output follows file order, which is thread index order, not the order in which the
        // threads sealed.
        for (int t = 0; t < 8; ++t)
            QCOMPARE(lines.at(t).toObject().value("text").toString(), QStringLiteral("dòng %1").arg(t));
        // Equal texts give equal cipher texts: one key and IV for the process.
        QCOMPARE(kelm::logsession::seal("x"), kelm::logsession::seal("x"));
    }
};

QTEST_GUILESS_MAIN(TestLogSession)
#include "test_logsession.moc"
