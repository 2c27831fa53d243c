#include "core/keyvaluestore.h"

#include "core/crypto.h"
#include "core/deployment.h"
#include "core/diskwriter.h"
#include "platform/privatefiles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QMutex>
#include <QSaveFile>
#include <QStandardPaths>

#include <functional>

namespace kelm {
namespace {

constexpr int kMaxNameLength = 64;
// A few settings take a few kilobytes; anything this large is not ours.
constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

QByteArray storeKey()
{
    return deployment()
        .string(QLatin1String(DeploymentSettings::StoreKey),
                QLatin1String(DeploymentSettings::StoreKeyDefault))
        .toUtf8();
}

QByteArray storeIv()
{
    return deployment()
        .string(QLatin1String(DeploymentSettings::StoreIv), QLatin1String(DeploymentSettings::StoreIvDefault))
        .toUtf8();
}

// Commits of Store.zv, each checked against the newest save under it, so an
// older snapshot can never land after a newer one.
QMutex g_commitLock;

enum class WriteResult { Written, Failed, Superseded };

WriteResult writeStore(const QByteArray& json, const std::function<bool()>& stillNewest)
{
    QByteArray text;
    try {
        text = crypto::aesCbcEncrypt(json, storeKey(), storeIv());
    } catch (const std::exception&) {
        return WriteResult::Failed;
    }
    QSaveFile f(KeyValueStore::filePath());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return WriteResult::Failed;
    // Encrypted with a key every installation shares: other users must not read it.
    if (!platform::setOwnerOnly(f) || f.write(text) != text.size()) {
        f.cancelWriting();
        return WriteResult::Failed;
    }
    QMutexLocker l(&g_commitLock);
    if (stillNewest && !stillNewest()) {
        f.cancelWriting();
        return WriteResult::Superseded;
    }
    return f.commit() ? WriteResult::Written : WriteResult::Failed;
}

bool isNameChar(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' ||
           u == '_' || u == '-';
}

} // namespace

KeyValueStore::KeyValueStore() : m_generation(std::make_shared<std::atomic<int>>(0)) {}

KeyValueStore::~KeyValueStore() = default;

bool KeyValueStore::isValidName(const QString& name)
{
    if (name.isEmpty() || name.size() > kMaxNameLength)
        return false;
    for (QChar c : name) {
        if (!isNameChar(c))
            return false;
    }
    return true;
}

QString KeyValueStore::filePath()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    platform::makePrivateDir(dir);
    return dir + QStringLiteral("/Store.zv");
}

void KeyValueStore::load()
{
    m_data = QJsonObject();
    m_loaded = true;
    QFile f(filePath());
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxFileBytes)
        return;
    const QByteArray raw = f.readAll();
    if (raw.isEmpty())
        return;
    QByteArray plain;
    try {
        plain = crypto::aesCbcDecrypt(QByteArray::fromBase64(raw), storeKey(), storeIv());
    } catch (const std::exception&) {
        return;
    }
    m_data = QJsonDocument::fromJson(plain).object();
}

QJsonValue KeyValueStore::value(const QString& section, const QString& key) const
{
    if (!isValidName(section) || !isValidName(key))
        return QJsonValue(QJsonValue::Null);
    const QJsonValue s = m_data.value(section);
    if (!s.isObject())
        return QJsonValue(QJsonValue::Undefined);
    return s.toObject().value(key);
}

bool KeyValueStore::setValue(const QString& section, const QString& key, const QJsonValue& value)
{
    if (!isValidName(section) || !isValidName(key))
        return false;
    QJsonObject s = m_data.value(section).toObject();
    s.insert(key, value);
    m_data.insert(section, s);
    return save();
}

bool KeyValueStore::remove(const QString& section, const QString& key)
{
    if (!isValidName(section) || !isValidName(key))
        return false;
    QJsonObject s = m_data.value(section).toObject();
    if (!s.contains(key))
        return true;
    s.remove(key);
    if (s.isEmpty())
        m_data.remove(section);
    else
        m_data.insert(section, s);
    return save();
}

bool KeyValueStore::save()
{
    if (m_readOnly)
        return true;
    const QByteArray snapshot = QJsonDocument(m_data).toJson(QJsonDocument::Compact);
    // Counted also when written at once, so a queued older save stands down.
    const int generation = ++*m_generation;
    if (!m_writer)
        return writeFile(snapshot);
    m_writer->submit([latest = m_generation, generation, snapshot] {
        const auto newest = [&] { return latest->load() == generation; };
        if (!newest())
            return;
        if (writeStore(snapshot, newest) == WriteResult::Failed)
            qWarning() << "[store] ghi Store.zv that bai" << filePath();
    });
    return true;
}

bool KeyValueStore::writeFile(const QByteArray& json)
{
    return writeStore(json, {}) == WriteResult::Written;
}

} // namespace kelm
