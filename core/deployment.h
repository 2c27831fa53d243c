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
    static constexpr const char* LegacyCommandHost = "legacyCommandHost";
    static constexpr const char* DohResolverUrl = "dohResolverUrl";
    static constexpr const char* WebSigningKey = "webSigningKey";
    static constexpr const char* LogReportSigningKey = "logReportSigningKey";
    static constexpr const char* MqttKey = "mqttKey";
    static constexpr const char* MqttToken = "mqttToken";
    static constexpr const char* ResourceList = "resourceList";
    static constexpr const char* UploadSessionReport = "uploadSessionReport";

private:
    QJsonObject m_values;
};

// The process-wide settings, read on first use.
const DeploymentSettings& deployment();
// Replaces them (tests, and a program that read its file elsewhere).
void setDeployment(const DeploymentSettings& settings);

} // namespace kelm
