#include "core/keyvaluestore.h"

#include "core/crypto.h"
#include "core/deployment.h"
#include "core/diskwriter.h"
#include "core/outsidejson.h"
#include "platform/privatefiles.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMap>
#include <QMutex>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include <atomic>
#include <functional>
#include <vector>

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

// A save killed before its commit leaves its temporary file ("Store.zv."
// and six characters) beside the store; only the writing instance clears them.
void removeSaveLeftovers()
{
    const QFileInfo store(KeyValueStore::filePath());
    QDir dir = store.dir();
    static const QRegularExpression re(QStringLiteral("^Store\\.zv\\.[A-Za-z0-9]{6}$"));
    for (const QString& name :
         dir.entryList({store.fileName() + QStringLiteral(".*")}, QDir::Files | QDir::Hidden)) {
        if (re.match(name).hasMatch())
            dir.remove(name);
    }
}

bool isNameChar(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' ||
           u == '_' || u == '-';
}

// The data object as its sections and the top-level members that are not
// objects (only ever read from a file; kept aside and written back). Both
// threads hold sections as ordered maps of values that own their bytes, so a
// change is a lookup and an insertion whatever the size, and a replaced value
// is given back at once. A JSON object changed in place would keep the bytes
// of every value it ever held; the JSON is built afresh for each write.
using SectionMap = QMap<QString, QJsonValue>;

QJsonObject toObject(const SectionMap& section)
{
    QJsonObject o;
    for (auto it = section.cbegin(); it != section.cend(); ++it)
        o.insert(it.key(), it.value());
    return o;
}

void assign(SectionMap& section, const QJsonObject& from)
{
    for (auto it = from.begin(); it != from.end(); ++it)
        section.insert(it.key(), outsidejson::ownedCopy(it.value()));
}

struct StoreData
{
    QMap<QString, SectionMap> sections;
    QMap<QString, QJsonValue> others;

    // Text that is not a JSON object gives empty data.
    void assignJson(const QByteArray& json)
    {
        sections.clear();
        others.clear();
        const QJsonObject object = outsidejson::readObject(json);
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (it.value().isObject())
                assign(sections[it.key()], it.value().toObject());
            else
                others.insert(it.key(), outsidejson::ownedCopy(it.value()));
        }
    }

    QByteArray toJson() const
    {
        QJsonObject object;
        for (auto it = others.cbegin(); it != others.cend(); ++it)
            object.insert(it.key(), it.value());
        for (auto it = sections.cbegin(); it != sections.cend(); ++it)
            object.insert(it.key(), toObject(it.value()));
        return QJsonDocument(object).toJson(QJsonDocument::Compact);
    }

    // As QJsonObject::insert: an undefined value removes the key.
    void set(const QString& section, const QString& key, const QJsonValue& value)
    {
        others.remove(section);
        SectionMap& s = sections[section];
        if (value.isUndefined())
            s.remove(key);
        else
            s.insert(key, value);
    }

    void remove(const QString& section, const QString& key)
    {
        const auto it = sections.find(section);
        if (it == sections.end())
            return;
        it->remove(key);
        if (it->isEmpty())
            sections.erase(it);
    }
};

} // namespace

struct KeyValueStore::Data : StoreData
{
};

struct KeyValueStore::DiskData : StoreData
{
};

// The disk thread's side: its copy of the data, the changes queued for it,
// and the number of the newest save.
struct KeyValueStore::DiskSide
{
    std::atomic<int> generation{0};
    QMutex queueLock;
    std::vector<Change> queued;
    QMutex dataLock;
    DiskData data;

    void writeIfNewest(int saveGeneration)
    {
        QMutexLocker l(&dataLock);
        std::vector<Change> changes;
        {
            QMutexLocker q(&queueLock);
            changes.swap(queued);
        }
        for (const Change& change : changes)
            change(data);
        const auto newest = [&] { return generation.load() == saveGeneration; };
        if (!newest())
            return;
        if (writeStore(data.toJson(), newest) == WriteResult::Failed)
            qWarning() << "[store] ghi Store.zv that bai" << filePath();
    }
};

KeyValueStore::KeyValueStore() : m_data(std::make_unique<Data>()), m_disk(std::make_shared<DiskSide>()) {}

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
    m_loaded = true;
    if (!m_readOnly)
        removeSaveLeftovers();
    const QByteArray json = readFile();
    m_data->assignJson(json);
    m_diskCopy = json;
    m_diskCopyStale = true;
}

QByteArray KeyValueStore::readFile()
{
    QFile f(filePath());
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxFileBytes)
        return {};
    const QByteArray raw = f.readAll();
    if (raw.isEmpty())
        return {};
    try {
        return crypto::aesCbcDecrypt(QByteArray::fromBase64(raw), storeKey(), storeIv());
    } catch (const std::exception&) {
        return {};
    }
}

QJsonValue KeyValueStore::value(const QString& section, const QString& key) const
{
    if (!isValidName(section) || !isValidName(key))
        return QJsonValue(QJsonValue::Null);
    const auto s = m_data->sections.constFind(section);
    if (s == m_data->sections.cend())
        return QJsonValue(QJsonValue::Undefined);
    const auto v = s->constFind(key);
    return v == s->cend() ? QJsonValue(QJsonValue::Undefined) : v.value();
}

QJsonObject KeyValueStore::section(const QString& name) const
{
    const auto s = m_data->sections.constFind(name);
    return s == m_data->sections.cend() ? QJsonObject() : toObject(*s);
}

bool KeyValueStore::setValue(const QString& section, const QString& key, const QJsonValue& value)
{
    if (!isValidName(section) || !isValidName(key))
        return false;
    // Shared by both sides; a value taken from a larger document would keep
    // that whole document alive.
    const QJsonValue owned = outsidejson::ownedCopy(value);
    m_data->set(section, key, owned);
    return saveChange([section, key, owned](DiskData& d) { d.set(section, key, owned); });
}

bool KeyValueStore::remove(const QString& section, const QString& key)
{
    if (!isValidName(section) || !isValidName(key))
        return false;
    const auto s = m_data->sections.constFind(section);
    if (s == m_data->sections.cend() || !s->contains(key))
        return true;
    m_data->remove(section, key);
    return saveChange([section, key](DiskData& d) { d.remove(section, key); });
}

bool KeyValueStore::save()
{
    return saveChange(Change());
}

bool KeyValueStore::saveChange(Change change)
{
    if (m_readOnly) {
        m_diskCopyStale = true;
        m_diskCopy = QByteArray();
        return true;
    }
    if (!m_writer) {
        m_diskCopy = m_data->toJson();
        m_diskCopyStale = true;
        // Counted too, so a queued older save stands down.
        ++m_disk->generation;
        return writeFile(m_diskCopy);
    }
    if (m_diskCopyStale && m_diskCopy.isNull())
        m_diskCopy = m_data->toJson(); // after read-only mode, or a first start
    {
        // The change goes after the whole data too: applying it twice is harmless.
        QMutexLocker l(&m_disk->queueLock);
        if (m_diskCopyStale)
            m_disk->queued.push_back([json = m_diskCopy](DiskData& d) { d.assignJson(json); });
        if (change)
            m_disk->queued.push_back(std::move(change));
    }
    m_diskCopyStale = false;
    m_diskCopy = QByteArray();
    const int generation = ++m_disk->generation;
    m_writer->submit([disk = m_disk, generation] { disk->writeIfNewest(generation); });
    return true;
}

bool KeyValueStore::writeFile(const QByteArray& json)
{
    return writeStore(json, {}) == WriteResult::Written;
}

} // namespace kelm
