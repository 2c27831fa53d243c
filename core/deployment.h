#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace kelm {

// The deployment settings: backend and portal addresses, shared signing keys,
// MQTT credentials and the like. Read once from "deployment.json" beside the
// program (or the file named by KELM_DEPLOYMENT_FILE, which tests and the
// development run use). No setting has a built-in value except the keys that
// must match files already written; those keep their given defaults.
class DeploymentSettings
{
public:
    DeploymentSettings() = default;
    explicit DeploymentSettings(const QJsonObject& values) : m_values(values) {}

    // Reads a JSON object file; a missing or invalid file gives no values and
    // an error text.
    static DeploymentSettings fromFile(const QString& path, QString* error = nullptr);
    static QString defaultPath();

    QString string(const QString& key, const QString& fallback = QString()) const;
    bool boolean(const QString& key, bool fallback = false) const;
    QStringList stringList(const QString& key) const;
    QJsonObject values() const { return m_values; }

    // Setting names, shared by every reader.
    static constexpr const char* BackendBaseUrl = "backendBaseUrl";
    static constexpr const char* WebUiOrigin = "webUiOrigin";
    static constexpr const char* PortalLoginGameUrl = "portalLoginGameUrl";
    static constexpr const char* PortalPlayGameUrl = "portalPlayGameUrl";
    static constexpr const char* PortalServerListUrl = "portalServerListUrl";
    static constexpr const char* PortalCookieDomain = "portalCookieDomain";
    // Host (and port) of the portal's play-game information page; the host of
    // the login-game address when unset, as both pages live on the portal's
    // identity site.
    static constexpr const char* PortalIdentityHost = "portalIdentityHost";
    static constexpr const char* LegacyCommandHost = "legacyCommandHost";
    static constexpr const char* DohResolverUrl = "dohResolverUrl";
    static constexpr const char* WebSigningKey = "webSigningKey";
    static constexpr const char* LogReportSigningKey = "logReportSigningKey";
    static constexpr const char* MqttKey = "mqttKey";
    static constexpr const char* MqttToken = "mqttToken";
    // A JSON array of {"name", "url", "hash" (MD5)} objects.
    static constexpr const char* ResourceList = "resourceList";
    // A JSON boolean: write a session report at exit, sent by the next run.
    static constexpr const char* UploadSessionReport = "uploadSessionReport";
    // PEM SubjectPublicKeyInfo blocks: the backend's sealing key and the key
    // that wraps each process's log key. The private halves live elsewhere.
    static constexpr const char* BackendPublicKey = "backendPublicKey";
    static constexpr const char* LogPublicKey = "logPublicKey";
    // Constants mixed into the MD5 signatures of sealed requests and replies.
    static constexpr const char* ApiRequestSignConst1 = "apiRequestSignConst1";
    static constexpr const char* ApiRequestSignConst2 = "apiRequestSignConst2";
    static constexpr const char* ApiReplySignConst1 = "apiReplySignConst1";
    static constexpr const char* ApiReplySignConst2 = "apiReplySignConst2";
    // AES-256 key and IV of Store.zv. Every store file already written uses
    // these defaults, so they must not change.
    static constexpr const char* StoreKey = "storeKey";
    static constexpr const char* StoreIv = "storeIv";
    static constexpr const char* StoreKeyDefault = "Pm4183VaultCodeSeal512Shuffling?";
    static constexpr const char* StoreIvDefault = "QcVaultNv4817_09";
    // AES-256 key and IV of the proxy loader files the backend publishes; the
    // published files use these defaults.
    static constexpr const char* ProxyKey = "proxyKey";
    static constexpr const char* ProxyIv = "proxyIv";
    static constexpr const char* ProxyKeyDefault = "Kq7#Rt2&Wm9*Zp4!Hx6%Lb3^Nd8+Fs5$";
    static constexpr const char* ProxyIvDefault = "Vb8TnYw2QeLr0Ko5";

private:
    QJsonObject m_values;
};

// The process-wide settings, read on first use.
const DeploymentSettings& deployment();
// Replaces them (tests, and a program that read its file elsewhere).
void setDeployment(const DeploymentSettings& settings);

} // namespace kelm
