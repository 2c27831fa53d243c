/*
 * Builds, seals and posts backend API calls, then opens the sealed replies. call checks the path
 * and merges the standard device fields with the body, where body keys win. It seals the payload
 * with the public key and posts it through NetworkClient. The reply handler opens the response
 * with the key and IV kept from sealing, and each outcome reaches the caller's callback as ok,
 * data and error text.
 */
#include "net/apiclient.h"

#include "core/deviceinfo.h"
#include "core/errorcatalog.h"
#include "core/sealing.h"
#include "net/networkclient.h"

#include <QUrl>

namespace kelm {

ApiClient::ApiClient(NetworkClient* client, QByteArray publicKeyPem, QString baseUrl,
                     const DeviceInfo* device, QObject* parent)
    : QObject(parent), m_client(client), m_publicKeyPem(std::move(publicKeyPem)),
      m_baseUrl(std::move(baseUrl)), m_device(device)
{
}

ApiClient::~ApiClient() = default;

// Without a device, the name, id and mac are empty strings; the version and build number are
// fixed.
QJsonObject ApiClient::standardFields() const
{
    QJsonObject o;
    o.insert(QStringLiteral("deviceName"), m_device ? m_device->userName : QString());
    o.insert(QStringLiteral("deviceId"), m_device ? m_device->machineId : QString());
    o.insert(QStringLiteral("mac"), m_device ? m_device->mac : QString());
    o.insert(QStringLiteral("clientVersion"), QStringLiteral("v5.0.0"));
    o.insert(QStringLiteral("buildNumber"), 153);
    return o;
}

bool ApiClient::isAllowedPath(const QString& path)
{
    if (!path.startsWith(QLatin1String("/api/")) || path.startsWith(QLatin1String("//")))
        return false;
    // Decoded as well: "%2e%2e" reaches the server as "..".
    const QString decoded = QUrl::fromPercentEncoding(path.toUtf8());
    // Both the raw and the decoded forms are checked. For example, "/api/%2e%2e/x" passes the raw
    // test but decodes to "/api/../x" and is refused.
    return !path.contains(QLatin1String("..")) && !decoded.contains(QLatin1String(".."));
}

void ApiClient::call(const QString& path, const QJsonObject& body, bool withStandardFields, Callback callback)
{
    if (!callback)
        return;
    if (!isAllowedPath(path)) {
        callback(false, QJsonObject(), QStringLiteral("path must start with /api/"));
        return;
    }
    QJsonObject payload = withStandardFields ? standardFields() : QJsonObject();
    for (auto it = body.begin(); it != body.end(); ++it)
        payload.insert(it.key(), it.value());

    crypto::SealedRequest sealed;
    try {
        // Any exception from sealing is reported through the callback as its message text.
        sealed = crypto::sealRequest(m_publicKeyPem, payload);
    } catch (const std::exception& e) {
        callback(false, QJsonObject(), QString::fromUtf8(e.what()));
        return;
    }
    // The client is checked only after sealing, so a sealing error is reported first.
    if (!m_client) {
        callback(false, QJsonObject(), QStringLiteral("No network access manager"));
        return;
    }

    // The reply can only be opened with this call's key and IV, so they are captured by value for
    // the later handler.
    const QByteArray key = sealed.key;
    const QByteArray iv = sealed.iv;
    auto onOk = [path, key, iv, callback](const QByteArray& bytes) {
        const crypto::OpenedResponse r = crypto::openResponse(bytes, key, iv);
        // Success needs the reply both opened and verified. Any other result is reported as error
        // S1004, with the path, both flags, the byte count and the opener's error in the detail.
        if (r.ok && r.verified) {
            callback(true, r.payload, QString());
            return;
        }
        const QString detail =
            QStringLiteral("path=%1 ok=%2 authenticated=%3 bytes=%4 err=%5")
                .arg(path, QString::number(r.ok ? 1 : 0), QString::number(r.verified ? 1 : 0),
                     QString::number(bytes.size()), r.error);
        callback(false, QJsonObject(), ErrorCatalog::reportAndDescribe(QStringLiteral("S1004"), detail));
    };
    // Transport errors reach the callback with their text unchanged.
    auto onErr = [callback](const QString& text) { callback(false, QJsonObject(), text); };
    m_client->postJson(QUrl(m_baseUrl + path), sealed.body, onOk, onErr, -1);
}

} // namespace kelm
