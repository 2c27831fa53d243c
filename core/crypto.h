#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <stdexcept>

// The program's only contact with the cipher library. Every function is
// stateless and may run on any thread; failures throw CryptoError.
namespace kelm::crypto {

class CryptoError : public std::runtime_error
{
public:
    explicit CryptoError(const QString& message) : std::runtime_error(message.toUtf8().toStdString()) {}
};

// AES-CBC with PKCS#7 padding; the key length (16, 24, 32) picks the variant.
// Encryption returns Base64, decryption takes the raw cipher text.
QByteArray aesCbcEncrypt(const QByteArray& plaintext, const QByteArray& key, const QByteArray& iv);
QByteArray aesCbcDecrypt(const QByteArray& ciphertext, const QByteArray& key, const QByteArray& iv);

// AES-CBC (PKCS#7) under one key and IV set up once, for many messages that
// are each encrypted on their own, exactly as aesCbcEncrypt would. One thread
// at a time.
class AesCbcEncryptor
{
public:
    // Throws CryptoError for a bad key or IV length or a library failure.
    AesCbcEncryptor(const QByteArray& key, const QByteArray& iv);
    ~AesCbcEncryptor();
    AesCbcEncryptor(const AesCbcEncryptor&) = delete;
    AesCbcEncryptor& operator=(const AesCbcEncryptor&) = delete;

    bool uses(const QByteArray& key, const QByteArray& iv) const { return key == m_key && iv == m_iv; }
    // Base64 of the cipher text; throws CryptoError.
    QByteArray encrypt(const QByteArray& plaintext);

private:
    struct Context;
    std::unique_ptr<Context> m_context;
    QByteArray m_key;
    QByteArray m_iv;
};

// RSA under a PEM SubjectPublicKeyInfo ("PUBLIC KEY") block; Base64 out.
QByteArray rsaOaepEncrypt(const QByteArray& plaintext, const QByteArray& publicKeyPem);
QByteArray rsaEncrypt(const QByteArray& plaintext, const QByteArray& publicKeyPem);

// n characters from A-Z a-z 0-9 drawn from the cryptographic generator.
QByteArray randomAlnum(int n);

// Takes the earliest pending error of this thread off the library's queue.
QString opensslErrorText();

} // namespace kelm::crypto
