#pragma once

#include "core/crypto.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Sealed backend requests and signed backend replies.
namespace kelm {

// The backend's RSA public key (PEM) from the deployment settings.
QByteArray backendPublicKeyPem();

namespace crypto {

struct SealedRequest
{
    QByteArray body; // compact {"data","lock","signature"}
    QByteArray key;  // 32 characters, kept until the reply is opened
    QByteArray iv;   // 16 characters
};

struct OpenedResponse
{
    bool ok = false;
    bool verified = false;
    QJsonObject payload;
    QString error;
};

// The four constants shared with the backend that the MD5 signatures mix in.
struct SigningConstants
{
    QByteArray request1;
    QByteArray request2;
    QByteArray reply1;
    QByteArray reply2;

    // Read from the deployment settings.
    static SigningConstants fromDeployment();
};

constexpr int kMaxResponseBytes = 4 * 1024 * 1024;

// Throws CryptoError when random bytes, AES or RSA fail.
SealedRequest sealRequest(const QByteArray& publicKeyPem, const QJsonObject& payload);
SealedRequest sealRequest(const QByteArray& publicKeyPem, const QJsonObject& payload,
                          const SigningConstants& constants);

// Never throws: every failure is a result.
OpenedResponse openResponse(const QByteArray& body, const QByteArray& key, const QByteArray& iv);
OpenedResponse openResponse(const QByteArray& body, const QByteArray& key, const QByteArray& iv,
                            const SigningConstants& constants);

} // namespace crypto
} // namespace kelm
