/*
 * Loads the deployment settings from a JSON object file and serves them through typed getters that
 * return a fallback when a key is missing or holds another JSON type. One process-wide copy is
 * built lazily under a mutex by the first deployment() call. It is read from the path in
 * KELM_DEPLOYMENT_FILE, or from deployment.json beside the executable, and setDeployment replaces
 * it. A failed load leaves empty settings, so every getter then returns its fallback.
 */
#include "core/deployment.h"
#include "core/outsidejson.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>

#include <memory>

namespace kelm {
namespace {

// Files over 1 << 20 = 1048576 bytes are refused before any bytes are read.
constexpr qint64 kMaxFileBytes = 1 << 20;

// Guards g_settings, which stays null until the first deployment() or setDeployment call.
QMutex g_lock;
std::unique_ptr<DeploymentSettings> g_settings;

} // namespace

// Each failure returns default-constructed settings with no values, and it writes *error only when
// error is non-null.
DeploymentSettings DeploymentSettings::fromFile(const QString& path, QString* error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot open %1").arg(path);
        return {};
    }
    if (f.size() > kMaxFileBytes) {
        if (error)
            *error = QStringLiteral("%1 is too large").arg(path);
        return {};
    }
    bool isObject = false;
    const QJsonObject settings = outsidejson::readObject(f.readAll(), &isObject);
    if (!isObject) {
        if (error)
            *error = QStringLiteral("%1 is not a JSON object").arg(path);
        return {};
    }
    return DeploymentSettings(settings);
}

QString DeploymentSettings::defaultPath()
{
    // A non-empty variable wins; decodeName converts it from the local file-name encoding.
    const QByteArray env = qgetenv("KELM_DEPLOYMENT_FILE");
    if (!env.isEmpty())
        return QFile::decodeName(env);
    return QCoreApplication::applicationDirPath() + QStringLiteral("/deployment.json");
}

QString DeploymentSettings::string(const QString& key, const QString& fallback) const
{
    const QJsonValue v = m_values.value(key);
    return v.isString() ? v.toString() : fallback;
}

bool DeploymentSettings::boolean(const QString& key, bool fallback) const
{
    const QJsonValue v = m_values.value(key);
    // The check is by JSON type, so the string "true" gives the fallback.
    return v.isBool() ? v.toBool() : fallback;
}

QStringList DeploymentSettings::stringList(const QString& key) const
{
    QStringList out;
    // A missing or non-array key gives an empty list; non-string elements are skipped, so ["a", 1,
    // "b"] gives ["a", "b"].
    for (const QJsonValue& v : m_values.value(key).toArray()) {
        if (v.isString())
            out << v.toString();
    }
    return out;
}

const DeploymentSettings& deployment()
{
    QMutexLocker l(&g_lock);
    // A load error is not reported here; the caller just gets empty settings. setDeployment
    // destroys this object, so a reference returned earlier must not be used after it.
    if (!g_settings)
        g_settings = std::make_unique<DeploymentSettings>(DeploymentSettings::fromFile(DeploymentSettings::defaultPath()));
    return *g_settings;
}

void setDeployment(const DeploymentSettings& settings)
{
    QMutexLocker l(&g_lock);
    g_settings = std::make_unique<DeploymentSettings>(settings);
}

} // namespace kelm
