/*
 * Tests kelm::crypto request sealing and reply opening against a helper script that plays the
 * backend. initTestCase creates a key pair in a temporary directory and writes a deployment file
 * whose public key becomes backendPublicKeyPem(). Each sealRequest yields a 32-byte session key, a
 * 16-byte IV and a JSON body with data, lock and signature members. backendOpens has the helper
 * open such a body. backendReplies has it encrypt and sign a reply with the session key and IV,
 * optionally with a forced signature, which openResponse must then accept or refuse with a
 * specific error.
 */
#include "../support/kelmcryptotest.h"
#include "core/sealing.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

using kelm::crypto::openResponse;
using kelm::crypto::sealRequest;

// Sealed requests are opened, and signed replies built, by an independent
// implementation (tests/support/kelmcrypto.py) that plays the backend.
class TestSealing : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    // Holds the private key path given to the helper and the public PEM used for sealing.
    kelmtest::KeyPair m_keys;
    QString m_deploymentPath;

    // A helper failure is only logged; the test then fails on the comparisons of the parsed
    // output.
    QJsonObject backendOpens(const QByteArray& body)
    {
        const auto r = kelmtest::runKelmCrypto(
            {"open-request", "--private", m_keys.privatePath, "--deployment", m_deploymentPath}, body);
        if (!r.ok)
            qWarning() << r.err;
        return kelmtest::parseObject(r.out);
    }
    QByteArray backendReplies(const QByteArray& payload, const QByteArray& key, const QByteArray& iv,
                              const QString& signature = QString())
    {
        QStringList args{"reply", "--deployment", m_deploymentPath, "--key", key, "--iv", iv};
        // A null signature lets the helper sign normally; any non-null string, even an empty one,
        // is passed as the forced signature.
        if (!signature.isNull())
            args << "--signature" << signature;
        return kelmtest::runKelmCrypto(args, payload).out;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_keys = kelmtest::generateKeyPair(m_dir.path());
        QVERIFY(m_keys.isValid());
        m_deploymentPath = m_dir.filePath("deployment.json");
        QVERIFY(kelmtest::useDeployment(kelmtest::testDeployment(m_keys.publicPem, QByteArray()),
                                        m_deploymentPath));
        // Confirms that the library now reads the generated key, so backendPublicKeyPem() seals
        // with it.
        QCOMPARE(kelm::backendPublicKeyPem(), m_keys.publicPem);
    }

    void sealedRequestOpensAtTheBackend()
    {
        // Keys are out of order and the payload holds non-ASCII text, a nested array and a null,
        // so the opened plaintext shows the sealed JSON is compact, sorted by key and keeps UTF-8.
        const QJsonObject payload{{"z", 1}, {"a", "tiếng Việt"}, {"m", QJsonArray{true, QJsonValue()}}};
        const auto sealed = sealRequest(kelm::backendPublicKeyPem(), payload);
        QCOMPARE(sealed.key.size(), 32);
        QCOMPARE(sealed.iv.size(), 16);
        QVERIFY(sealed.body.startsWith("{\"data\":\""));
        QVERIFY(sealed.body.endsWith("\"}"));
        // The body must be compact, with no spaces or line breaks.
        QVERIFY(!sealed.body.contains(' ') && !sealed.body.contains('\n'));

        const QJsonObject opened = backendOpens(sealed.body);
        // The body must hold exactly these three members, in this order as the helper reports
        // them.
        QCOMPARE(opened.value("members").toArray(), (QJsonArray{"data", "lock", "signature"}));
        QCOMPARE(opened.value("key").toString().toLatin1(), sealed.key);
        QCOMPARE(opened.value("iv").toString().toLatin1(), sealed.iv);
        // verified is the helper's own check of the request signature.
        QVERIFY(opened.value("verified").toBool());
        QCOMPARE(opened.value("plain").toString(),
                 QStringLiteral("{\"a\":\"tiếng Việt\",\"m\":[true,null],\"z\":1}"));
    }

    // Sealing the same payload twice must change the key, the IV and every body member.
    void everySealIsFresh()
    {
        const QJsonObject payload{{"x", 1}};
        const auto a = sealRequest(m_keys.publicPem, payload);
        const auto b = sealRequest(m_keys.publicPem, payload);
        QVERIFY(a.key != b.key);
        QVERIFY(a.iv != b.iv);
        const QJsonObject ea = kelmtest::parseObject(a.body), eb = kelmtest::parseObject(b.body);
        for (const char* member : {"data", "lock", "signature"})
            QVERIFY(ea.value(member) != eb.value(member));
    }

    void sealingThrowsOnABadKey()
    {
        using kelm::crypto::CryptoError;
        // A malformed PEM raises CryptoError instead of returning a seal.
        QVERIFY_EXCEPTION_THROWN(sealRequest("not a key", QJsonObject()), CryptoError);
    }

    void signedReplyOpens_data()
    {
        QTest::addColumn<bool>("upperCase");
        QTest::newRow("lower-case signature") << false;
        QTest::newRow("upper-case signature") << true;
    }
    void signedReplyOpens()
    {
        QFETCH(bool, upperCase);
        const auto sealed = sealRequest(m_keys.publicPem, QJsonObject{{"q", 1}});
        QByteArray reply = backendReplies(R"({"ok":true,"data":{"n":"Đăng"}})", sealed.key, sealed.iv);
        if (upperCase) {
            QJsonObject o = kelmtest::parseObject(reply);
            // Upper-casing the signature checks that openResponse ignores its case. Re-serialising
            // with toJson also makes the body indented rather than compact.
            o.insert("signature", o.value("signature").toString().toUpper());
            reply = QJsonDocument(o).toJson();
        }
        const auto r = openResponse(reply, sealed.key, sealed.iv);
        QVERIFY2(r.ok && r.verified, qPrintable(r.error));
        QVERIFY(r.error.isEmpty());
        QCOMPARE(r.payload.value("data").toObject().value("n").toString(), QStringLiteral("Đăng"));
    }

    // Rows starting with "@" are placeholders that refusedReplies replaces with helper replies
    // built for that row's own seal. Expected errors are prefixes, because some messages carry
    // extra detail. ok is true only for the unsigned flat object, which opens without
    // verification. verified is true only for the array payload, whose signature checks but whose
    // decrypted content is not an object.
    void refusedReplies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("otherSession");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("verified");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty body") << QByteArray() << false << false << false << "Empty response body";
        QTest::newRow("not JSON") << QByteArray("<html>") << false << false << false
                                  << "Response JSON parse error: ";
        QTest::newRow("JSON array") << QByteArray("[1]") << false << false << false
                                    << "Response JSON parse error: not an object";
        QTest::newRow("unsigned flat")
            << QByteArray(R"({"result":5})") << false << true << false << "Unsigned (flat) response";
        QTest::newRow("data a number") << QByteArray(R"({"data":5,"signature":"x"})") << false << false
                                       << false << "Field 'data' is not a string";
        QTest::newRow("data empty") << QByteArray(R"({"data":"","signature":"x"})") << false << false << false
                                    << "Field 'data' is empty";
        QTest::newRow("data not a cipher text")
            << QByteArray(R"({"data":"AAAA","signature":"x"})") << false << false << false
            << "Response AES decrypt failed: EVP_DecryptFinal failed";
        QTest::newRow("signed for another request")
            << QByteArray("@reply") << true << false << false << "Response AES decrypt failed: ";
        QTest::newRow("no signature")
            << QByteArray("@nosig") << false << false << false << "Response signature mismatch";
        QTest::newRow("wrong signature")
            << QByteArray("@badsig") << false << false << false << "Response signature mismatch";
        QTest::newRow("array payload")
            << QByteArray("@array") << false << false << true << "Decrypted payload parse error: ";
    }
    void refusedReplies()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, otherSession);
        QFETCH(bool, ok);
        QFETCH(bool, verified);
        QFETCH(QString, error);
        const auto sealed = sealRequest(m_keys.publicPem, QJsonObject{{"q", 1}});
        // Builds the placeholder reply for this seal: a normal reply, one with the signature
        // removed, one signed with 32 '0' characters, or one whose payload is an array.
        if (body == "@reply") {
            body = backendReplies(R"({"ok":true})", sealed.key, sealed.iv);
        } else if (body == "@nosig") {
            QJsonObject o = kelmtest::parseObject(backendReplies(R"({"ok":true})", sealed.key, sealed.iv));
            o.remove("signature");
            body = QJsonDocument(o).toJson();
        } else if (body == "@badsig") {
            body = backendReplies(R"({"ok":true})", sealed.key, sealed.iv, QString(32, QLatin1Char('0')));
        } else if (body == "@array") {
            body = backendReplies("[1,2]", sealed.key, sealed.iv);
        }
        QByteArray key = sealed.key;
        if (otherSession)
            key = sealRequest(m_keys.publicPem, QJsonObject{}).key;
        const auto r = openResponse(body, key, sealed.iv);
        QCOMPARE(r.ok, ok);
        QCOMPARE(r.verified, verified);
        // A wrong session key leaves valid padding about once in 256 tries; the
        // reply is then refused by its signature, which covers the key,
        // instead of the cipher.
        const bool wrongKeyParsed =
            otherSession && r.error == QLatin1String("Response signature mismatch");
        QVERIFY2(r.error.startsWith(error) || wrongKeyParsed, qPrintable(r.error));
        // A refused reply never carries a payload.
        if (!ok)
            QVERIFY(r.payload.isEmpty());
    }

    void sessionKeyAndIvMustBeWhole()
    {
        const auto sealed = sealRequest(m_keys.publicPem, QJsonObject{});
        const QByteArray reply = backendReplies("{}", sealed.key, sealed.iv);
        // A key cut to 16 bytes, or an empty IV, is refused with the same error before any
        // decryption.
        QCOMPARE(openResponse(reply, sealed.key.left(16), sealed.iv).error,
                 QStringLiteral("Session key/iv missing"));
        QCOMPARE(openResponse(reply, sealed.key, QByteArray()).error,
                 QStringLiteral("Session key/iv missing"));
    }

    void sizeLimit()
    {
        // Fixed key and IV suffice here, because flat unsigned replies are never decrypted.
        const QByteArray key(32, 'k'), iv(16, 'v');
        const QByteArray head = "{\"result\":\"";
        const QByteArray tail = "\"}";
        QByteArray exact =
            head + QByteArray(kelm::crypto::kMaxResponseBytes - head.size() - tail.size(), 'a') + tail;
        QCOMPARE(exact.size(), 4194304);
        const auto r = openResponse(exact, key, iv);
        QVERIFY(r.ok);
        QCOMPARE(r.error, QStringLiteral("Unsigned (flat) response"));
        exact.insert(1, ' ');
        QCOMPARE(openResponse(exact, key, iv).error, QStringLiteral("Response too large: 4194305 bytes"));
    }
};

// Builds a QCoreApplication without GUI support and runs every slot above.
QTEST_GUILESS_MAIN(TestSealing)
#include "test_sealing.moc"
