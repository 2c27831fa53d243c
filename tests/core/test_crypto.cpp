/*
 * Tests the kelm::crypto helpers: AES-CBC encryption and decryption with padding, a reusable AES
 * encryptor, RSA encryption with OAEP and PKCS#1 v1.5 padding, random alphanumeric strings, and
 * the CryptoError exception. initTestCase generates a key pair in a temporary directory that the
 * RSA tests share. RSA output is decrypted by an external tool through runKelmCrypto, so these
 * checks do not depend on this module's own code. The error tests compare exception messages,
 * taken through errorOf.
 */
#include "../support/kelmcryptotest.h"
#include "core/crypto.h"

#include <QTemporaryDir>
#include <QtTest>

using kelm::crypto::CryptoError;

namespace {

// Runs fn and returns the what() text of a CryptoError it throws, or "<no exception>"; any other
// exception type passes through to the caller.
QString errorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const CryptoError& e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<no exception>");
}

// Four 16-byte blocks, 64 bytes in all, encrypted with the IV below.
const QByteArray kNistPlain =
    QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const QByteArray kNistIv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");

} // namespace

class TestCrypto : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    // Set once in initTestCase and then only read by the RSA tests.
    kelmtest::KeyPair m_keys;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // rsaRefusesBadKeys later reads key files from this directory by name.
        m_keys = kelmtest::generateKeyPair(m_dir.path());
        QVERIFY(m_keys.isValid());
    }

    // NIST SP 800-38A CBC vectors; our padding adds one whole block after them.
    void aesKnownAnswers_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("cipher");
        QTest::newRow("AES-128") << QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c")
                                 << QByteArray::fromHex(
                                        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                                        "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
        QTest::newRow("AES-192") << QByteArray::fromHex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b")
                                 << QByteArray::fromHex(
                                        "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
                                        "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd");
        QTest::newRow("AES-256") << QByteArray::fromHex(
                                        "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")
                                 << QByteArray::fromHex(
                                        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                                        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
    }
    void aesKnownAnswers()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, cipher);
        // aesCbcEncrypt returns base64, so the output is decoded before its bytes are compared.
        const QByteArray out = QByteArray::fromBase64(kelm::crypto::aesCbcEncrypt(kNistPlain, key, kNistIv));
        // 64 plaintext bytes plus one whole padding block gives 80.
        QCOMPARE(out.size(), 80);
        // Only the first 64 bytes are in the published vectors; the padding block comes after
        // them.
        QCOMPARE(out.left(64).toHex(), cipher.toHex());
        // aesCbcDecrypt takes raw ciphertext, not base64.
        QCOMPARE(kelm::crypto::aesCbcDecrypt(out, key, kNistIv), kNistPlain);
    }

    void aesLengths_data()
    {
        QTest::addColumn<int>("plainSize");
        QTest::addColumn<int>("cipherSize");
        // The size rounds up to the next multiple of 16, and a whole block is added when the input
        // already fits exactly: 0→16, 15→16, 16→32, and 1000 (62 blocks plus 8) → 1008.
        QTest::newRow("empty") << 0 << 16;
        QTest::newRow("15") << 15 << 16;
        QTest::newRow("16 gets a full padding block") << 16 << 32;
        QTest::newRow("1000") << 1000 << 1008;
    }
    void aesLengths()
    {
        QFETCH(int, plainSize);
        QFETCH(int, cipherSize);
        const QByteArray key(32, 'k'), iv(16, 'v');
        const QByteArray plain(plainSize, 'p');
        const QByteArray b64 = kelm::crypto::aesCbcEncrypt(plain, key, iv);
        // The base64 text must be a single line, with no line breaks.
        QVERIFY(!b64.contains('\n'));
        const QByteArray raw = QByteArray::fromBase64(b64);
        QCOMPARE(raw.size(), cipherSize);
        if (plainSize == 0)
            QCOMPARE(b64.size(), 24);
        QCOMPARE(kelm::crypto::aesCbcDecrypt(raw, key, iv), plain);
    }

    // A set-up cipher used for many messages: each comes out as if encrypted
    // alone, whatever came before it (a partial block, a full padding block).
    void aesEncryptorKeepsNoStateBetweenMessages()
    {
        const QByteArray key(32, 'k'), iv(16, 'v');
        kelm::crypto::AesCbcEncryptor reused(key, iv);
        // The sizes mix partial blocks, exact blocks and empty input, so any state left over from
        // one message would change the next one.
        for (int size : {15, 0, 16, 1000, 17, 3}) {
            const QByteArray plain(size, char('a' + size % 26));
            QCOMPARE(reused.encrypt(plain), kelm::crypto::aesCbcEncrypt(plain, key, iv));
        }
        // uses() reports whether the encryptor was built with this exact key and IV.
        QVERIFY(reused.uses(key, iv));
        QVERIFY(!reused.uses(key, QByteArray(16, 'w')));
    }

    void aesRefusesBadInput_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("iv");
        QTest::addColumn<QByteArray>("cipher");
        QTest::addColumn<QString>("encryptError");
        QTest::addColumn<QString>("decryptError");
        // Key and IV length errors give the same message from both encrypt and decrypt.
        const QString length = QStringLiteral("AES key must be 16/24/32 bytes and iv 16 bytes");
        // Only the prefix is fixed; the library's error text follows it.
        const QString final = QStringLiteral("EVP_DecryptFinal failed (bad key/padding): ");
        const QByteArray good = QByteArray::fromBase64(
            kelm::crypto::aesCbcEncrypt("some secret text", QByteArray(32, 'k'), QByteArray(16, 'v')));
        QTest::newRow("20-byte key") << QByteArray(20, 'k') << QByteArray(16, 'v') << good << length
                                     << length;
        QTest::newRow("15-byte iv") << QByteArray(32, 'k') << QByteArray(15, 'v') << good << length << length;
        QTest::newRow("17-byte iv") << QByteArray(32, 'k') << QByteArray(17, 'v') << good << length << length;
        QTest::newRow("empty key") << QByteArray() << QByteArray(16, 'v') << good << length << length;
        // With valid lengths, encryption is not checked (empty encryptError); only decryption has
        // to fail.
        QTest::newRow("wrong key") << QByteArray(32, 'K') << QByteArray(16, 'v') << good << QString()
                                   << final;
        QTest::newRow("cut cipher") << QByteArray(32, 'k') << QByteArray(16, 'v')
                                    << good.left(good.size() - 3) << QString() << final;
        QTest::newRow("padded cipher")
            << QByteArray(32, 'k') << QByteArray(16, 'v') << good + "xyz" << QString() << final;
        QTest::newRow("empty cipher")
            << QByteArray(32, 'k') << QByteArray(16, 'v') << QByteArray() << QString() << final;
    }
    void aesRefusesBadInput()
    {
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, iv);
        QFETCH(QByteArray, cipher);
        QFETCH(QString, encryptError);
        QFETCH(QString, decryptError);
        if (!encryptError.isEmpty())
            QCOMPARE(errorOf([&] { kelm::crypto::aesCbcEncrypt("x", key, iv); }), encryptError);
        // Compared by prefix because the library text varies; the full message is shown if the
        // check fails.
        QVERIFY2(errorOf([&] { kelm::crypto::aesCbcDecrypt(cipher, key, iv); }).startsWith(decryptError),
                 qPrintable(errorOf([&] { kelm::crypto::aesCbcDecrypt(cipher, key, iv); })));
    }

    // Both paddings are randomised, and only the matching padding decodes
    // (checked by an independent implementation).
    void rsaEncryptsForThePrivateKey_data()
    {
        QTest::addColumn<bool>("oaep");
        QTest::newRow("OAEP") << true;
        QTest::newRow("PKCS#1 v1.5") << false;
    }
    void rsaEncryptsForThePrivateKey()
    {
        QFETCH(bool, oaep);
        // 49 bytes, well under what one RSA block can carry with either padding.
        const QByteArray plain = "0123456789abcdefABCDEFGHIJKLMNOP|0123456789abcdef";
        auto enc = [&] {
            return oaep ? kelm::crypto::rsaOaepEncrypt(plain, m_keys.publicPem)
                        : kelm::crypto::rsaEncrypt(plain, m_keys.publicPem);
        };
        const QByteArray a = enc();
        const QByteArray b = enc();
        // Random padding makes two encryptions of the same plaintext differ.
        QVERIFY(a != b);
        // The ciphertext is as long as the key modulus, so this expects 256 bytes.
        QCOMPARE(QByteArray::fromBase64(a).size(), 256);
        const QString padding = oaep ? QStringLiteral("oaep") : QStringLiteral("pkcs1");
        const QString other = oaep ? QStringLiteral("pkcs1") : QStringLiteral("oaep");
        const auto right =
            kelmtest::runKelmCrypto({QStringLiteral("rsa-decrypt"), QStringLiteral("--private"),
                                     m_keys.privatePath, "--padding", padding},
                                    a);
        QVERIFY2(right.ok, right.err.constData());
        QCOMPARE(right.out, plain);
        const auto wrong =
            kelmtest::runKelmCrypto({QStringLiteral("rsa-decrypt"), QStringLiteral("--private"),
                                     m_keys.privatePath, "--padding", other},
                                    b);
        // Decrypting with the other padding scheme must fail.
        QVERIFY(!wrong.ok);
    }

    void rsaRefusesBadKeys_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("mangle");
        QTest::addColumn<QString>("prefix");
        const QString pem = QStringLiteral("PEM_read_bio_PUBKEY failed: ");
        QTest::newRow("empty") << QString() << QByteArray() << pem;
        QTest::newRow("damaged body") << "public.pem" << QByteArray("damage") << pem;
        QTest::newRow("bare PKCS#1 block") << "public-pkcs1.pem" << QByteArray() << pem;
        QTest::newRow("not PEM") << QString() << QByteArray("hello") << pem;
        QTest::newRow("EC key") << "ec-public.pem" << QByteArray()
                                << QStringLiteral("RSA encrypt init failed: ");
    }
    void rsaRefusesBadKeys()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, mangle);
        QFETCH(QString, prefix);
        // An empty file name means no key at all; mangle then either damages the PEM body or
        // replaces the whole key with plain text.
        QByteArray key = file.isEmpty() ? QByteArray() : kelmtest::readAll(m_dir.filePath(file));
        if (mangle == "damage")
            key.replace(40, 6, "!!*@@#");
        else if (!mangle.isEmpty())
            key = mangle;
        const QString e1 = errorOf([&] { kelm::crypto::rsaEncrypt("abc", key); });
        QVERIFY2(e1.startsWith(prefix), qPrintable(e1));
        QString e2 = errorOf([&] { kelm::crypto::rsaOaepEncrypt("abc", key); });
        // OAEP errors use "RSA-OAEP encrypt" where PKCS#1 errors use "RSA encrypt"; the PEM read
        // prefix is the same for both.
        QVERIFY2(e2.startsWith(QString(prefix).replace("RSA encrypt", "RSA-OAEP encrypt")), qPrintable(e2));
        QVERIFY(e1.size() > prefix.size()); // the library's own text follows
    }

    void rsaRefusesTooLongPlaintext()
    {
        // 300 bytes is more than a 256-byte modulus can carry under either padding.
        const QByteArray plain(300, 'x');
        QVERIFY(errorOf([&] {
                    kelm::crypto::rsaEncrypt(plain, m_keys.publicPem);
                }).startsWith("RSA encrypt failed: "));
        QVERIFY(errorOf([&] {
                    kelm::crypto::rsaOaepEncrypt(plain, m_keys.publicPem);
                }).startsWith("RSA-OAEP encrypt failed: "));
    }

    void randomAlnum()
    {
        const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        const QByteArray a = kelm::crypto::randomAlnum(32);
        QCOMPARE(a.size(), 32);
        for (char c : a)
            QVERIFY(alphabet.contains(c));
        // Two 32-character draws are expected to differ.
        QVERIFY(a != kelm::crypto::randomAlnum(32));
        QVERIFY(kelm::crypto::randomAlnum(0).isEmpty());
        // Zero and negative lengths give an empty result instead of an error.
        QVERIFY(kelm::crypto::randomAlnum(-5).isEmpty());
    }

    void errorIsAStdException()
    {
        try {
            kelm::crypto::aesCbcEncrypt("x", "short", "short");
            QFAIL("no exception");
        } catch (const std::exception& e) {
            // The caught std::exception is a CryptoError; copying it checks that what() survives
            // the copy.
            const CryptoError copy = static_cast<const CryptoError&>(e);
            QCOMPARE(QString::fromUtf8(copy.what()),
                     QStringLiteral("AES key must be 16/24/32 bytes and iv 16 bytes"));
        }
        // Non-ASCII text must come back unchanged through what() as UTF-8.
        const CryptoError vi(QStringLiteral("lỗi khóa"));
        QCOMPARE(QString::fromUtf8(vi.what()), QStringLiteral("lỗi khóa"));
    }
};

QTEST_GUILESS_MAIN(TestCrypto)
#include "test_crypto.moc"
