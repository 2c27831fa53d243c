/*
 * Holds one process's session id, user id and log cipher, each group behind its own mutex. The
 * session id is a UUID made on first request unless setSessionId has set one. The cipher is built
 * at most once: a 32-character random key and 16-character IV, whose "key|iv" pair is wrapped with
 * RSA-OAEP under the deployment's log public key. headerLine, seal and wrappedKey each build it on
 * first use and give empty results when it is not ready.
 */
#include "core/logsession.h"

#include "core/crypto.h"
#include "core/deployment.h"

#include <QMutex>
#include <QMutexLocker>
#include <QUuid>

#include <memory>

namespace kelm::logsession {
namespace {

constexpr int kMaxSessionIdLength = 64;

QMutex g_sessionLock;
QString g_sessionId;
QString g_userId;

QMutex g_cipherLock;
QByteArray g_key;
QByteArray g_iv;
QByteArray g_wrappedKey;
bool g_attempted = false;
bool g_ready = false;

void ensureCipherLocked()
{
    if (g_attempted)
        return;
    // g_attempted is set before any work, so a throw or a short random value is never retried.
    // g_ready needs a non-empty wrapped key.
    g_attempted = true;
    try {
        const QByteArray key = crypto::randomAlnum(32);
        const QByteArray iv = crypto::randomAlnum(16);
        if (key.size() != 32 || iv.size() != 16)
            return;
        // Key and IV are alphanumeric, so the "|" separates them without ambiguity.
        const QByteArray wrapped = crypto::rsaOaepEncrypt(key + '|' + iv, logPublicKeyPem());
        g_key = key;
        g_iv = iv;
        g_wrappedKey = wrapped;
        g_ready = !wrapped.isEmpty();
    } catch (...) {
        g_ready = false;
    }
}

} // namespace

QString sessionId()
{
    QMutexLocker l(&g_sessionLock);
    if (g_sessionId.isEmpty())
        g_sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    return g_sessionId;
}

void setSessionId(const QString& id)
{
    const QString clean = sanitizeId(id, kMaxSessionIdLength);
    if (clean.isEmpty())
        return;
    QMutexLocker l(&g_sessionLock);
    g_sessionId = clean;
}

QString userId()
{
    QMutexLocker l(&g_sessionLock);
    return g_userId;
}

QString sanitizeId(const QString& text, int maxLength)
{
    QString out;
    for (QChar c : text) {
        // Only kept characters count toward maxLength. A maxLength of 0 or less gives an empty
        // string.
        if (out.size() >= maxLength)
            break;
        // Letters and decimal digits: not superscripts, fractions or Roman numerals.
        if (c.isLetter() || c.isDigit() || c == QLatin1Char('.') || c == QLatin1Char('_') ||
            c == QLatin1Char('-'))
            out += c;
    }
    return out;
}

void ensureCipher()
{
    QMutexLocker l(&g_cipherLock);
    ensureCipherLocked();
}

QByteArray headerLine()
{
    QMutexLocker l(&g_cipherLock);
    ensureCipherLocked();
    if (!g_ready)
        return {};
    return QByteArrayLiteral("#KXLOG1 ") + g_wrappedKey + '\n';
}

QByteArray seal(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return {};
    QByteArray key, iv;
    {
        QMutexLocker l(&g_cipherLock);
        ensureCipherLocked();
        if (!g_ready)
            return {};
        // The key and IV are copied out so that encryption runs without holding the cipher lock.
        key = g_key;
        iv = g_iv;
    }
    try {
        // Each thread keeps its cipher set up for the process's key.
        thread_local std::unique_ptr<crypto::AesCbcEncryptor> t_cipher;
        if (!t_cipher || !t_cipher->uses(key, iv))
            t_cipher = std::make_unique<crypto::AesCbcEncryptor>(key, iv);
        return t_cipher->encrypt(bytes);
    } catch (...) {
        return {};
    }
}

QByteArray wrappedKey()
{
    QMutexLocker l(&g_cipherLock);
    ensureCipherLocked();
    return g_ready ? g_wrappedKey : QByteArray();
}

QByteArray logPublicKeyPem()
{
    return deployment().string(QLatin1String(DeploymentSettings::LogPublicKey)).toLatin1();
}

} // namespace kelm::logsession
