#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

namespace kelm {

class NetworkClient;
struct DeviceInfo;

// The one way to call the backend API: checks the path, seals the JSON
// payload, posts it through the HTTP client and hands back the opened and
// verified reply on the GUI thread.
class ApiClient : public QObject
{
    Q_OBJECT
public:
    using Callback = std::function<void(bool ok, QJsonObject data, QString error)>;

    ApiClient(NetworkClient* client, QByteArray publicKeyPem, QString baseUrl, const DeviceInfo* device,
              QObject* parent = nullptr);
    ~ApiClient() override;

    // The callback runs exactly once: at once for a refused path, a sealing
    // failure or a request that could not be made, otherwise later. An empty
    // callback sends nothing.
    void call(const QString& path, const QJsonObject& body, bool withStandardFields, Callback callback);

    QJsonObject standardFields() const;

    static bool isAllowedPath(const QString& path);

private:
    NetworkClient* m_client;
    QByteArray m_publicKeyPem;
    QString m_baseUrl;
    const DeviceInfo* m_device;
};

} // namespace kelm
