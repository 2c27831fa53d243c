/*
 * Seals requests to the backend and opens its signed replies. sealRequest picks a random
 * 32-character key and 16-character IV and encrypts the compact JSON with AES-CBC. It signs the
 * plain text with an MD5 over the text, the key, the IV and the deployment's constants, and wraps
 * the key and IV with the backend's RSA key. The caller keeps the key and IV from the
 * SealedRequest and hands them to openResponse, which decrypts the reply's data and checks its
 * signature with the reply constants.
 */
#include "core/sealing.h"

#include "core/crypto.h"
#include "core/deployment.h"
#include "core/outsidejson.h"

#include <QCryptographicHash>
#include <QJsonDocument>

namespace kelm {

QByteArray backendPublicKeyPem()
{
    return deployment().string(QLatin1String(DeploymentSettings::BackendPublicKey)).toLatin1();
}

namespace crypto {
namespace {

QByteArray md5Hex(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

OpenedResponse failed(const QString& error)
{
    OpenedResponse r;
    r.error = error;
    return r;
}

} // namespace

SigningConstants SigningConstants::fromDeployment()
{
    const DeploymentSettings& d = deployment();
    SigningConstants c;
    c.request1 = d.string(QLatin1String(DeploymentSettings::ApiRequestSignConst1)).toUtf8();
    c.request2 = d.string(QLatin1String(DeploymentSettings::ApiRequestSignConst2)).toUtf8();
    c.reply1 = d.string(QLatin1String(DeploymentSettings::ApiReplySignConst1)).toUtf8();
    c.reply2 = d.string(QLatin1String(DeploymentSettings::ApiReplySignConst2)).toUtf8();
    return c;
}

SealedRequest sealRequest(const QByteArray& publicKeyPem, const QJsonObject& payload)
{
    return sealRequest(publicKeyPem, payload, SigningConstants::fromDeployment());
}

SealedRequest sealRequest(const QByteArray& publicKeyPem, const QJsonObject& payload,
                          const SigningConstants& c)
{
    SealedRequest s;
    s.key = randomAlnum(32);
    s.iv = randomAlnum(16);
    const QByteArray plain = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    const QByteArray data = aesCbcEncrypt(plain, s.key, s.iv);
    // The constants sit between the parts. The backend holds the same constants and recovers the
    // key and IV from the lock, so it can recompute this digest.
    const QByteArray signature = md5Hex(plain + c.request1 + s.key + c.request2 + s.iv);
    // The key and IV are joined with '|' into one RSA-encrypted block.
    const QByteArray lock = rsaEncrypt(s.key + '|' + s.iv, publicKeyPem);
    // Written by hand: QJsonObject would sort the members, the backend reads
    // them in this order. All three values are Base64 or hex, nothing to escape.
    s.body = "{\"data\":\"" + data + "\",\"lock\":\"" + lock + "\",\"signature\":\"" + signature + "\"}";
    return s;
}

OpenedResponse openResponse(const QByteArray& body, const QByteArray& key, const QByteArray& iv)
{
    return openResponse(body, key, iv, SigningConstants::fromDeployment());
}

OpenedResponse openResponse(const QByteArray& body, const QByteArray& key, const QByteArray& iv,
                            const SigningConstants& c)
{
    // Cheap checks come before parsing. A reply can only be opened with the key and IV of the
    // request that produced it.
    if (key.size() != 32 || iv.size() != 16)
        return failed(QStringLiteral("Session key/iv missing"));
    if (body.isEmpty())
        return failed(QStringLiteral("Empty response body"));
    if (body.size() > kMaxResponseBytes)
        return failed(QStringLiteral("Response too large: %1 bytes").arg(body.size()));

    QString parseError;
    const QJsonDocument doc = outsidejson::read(body, &parseError);
    if (!doc.isObject())
        return failed(QStringLiteral("Response JSON parse error: %1")
                          .arg(doc.isNull() ? parseError : QStringLiteral("not an object")));
    const QJsonObject obj = doc.object();

    // A reply without data is accepted as it stands: ok is true, verified stays false and error
    // names it unsigned. Callers that need a signed reply must check verified.
    if (!obj.contains(QLatin1String("data"))) {
        OpenedResponse r;
        r.ok = true;
        r.payload = obj;
        r.error = QStringLiteral("Unsigned (flat) response");
        return r;
    }
    const QJsonValue dataValue = obj.value(QLatin1String("data"));
    if (!dataValue.isString())
        return failed(QStringLiteral("Field 'data' is not a string"));
    // A valid Base64 text is plain ASCII, so reading it as Latin-1 loses nothing.
    const QByteArray data = dataValue.toString().toLatin1();
    if (data.isEmpty())
        return failed(QStringLiteral("Field 'data' is empty"));
    // A missing or non-string signature reads as empty, so it fails the comparison below.
    const QString signature = obj.value(QLatin1String("signature")).toString();

    QByteArray plain;
    // The decrypt can throw, and this function promises never to throw, so each exception becomes
    // a failed result.
    try {
        plain = aesCbcDecrypt(QByteArray::fromBase64(data), key, iv);
    } catch (const std::exception& e) {
        return failed(QStringLiteral("Response AES decrypt failed: %1").arg(QString::fromUtf8(e.what())));
    } catch (...) {
        return failed(QStringLiteral("Response AES decrypt failed (unknown)"));
    }

    const QByteArray expected = md5Hex(plain + c.reply1 + key + c.reply2 + iv);
    // The comparison ignores case, so an uppercase hex signature also matches.
    if (QString::compare(QString::fromLatin1(expected), signature, Qt::CaseInsensitive) != 0)
        return failed(QStringLiteral("Response signature mismatch"));

    OpenedResponse r;
    // verified is set before the inner parse. A correctly signed payload that is not an object
    // therefore reports verified true with ok false.
    r.verified = true;
    const QJsonDocument inner = outsidejson::read(plain, &parseError);
    if (inner.isObject()) {
        r.ok = true;
        r.payload = inner.object();
    } else {
        r.error = QStringLiteral("Decrypted payload parse error: %1")
                      .arg(inner.isNull() ? parseError : QStringLiteral("not an object"));
    }
    return r;
}

} // namespace crypto
} // namespace kelm
