/*
 * Keeps each game account as one encrypted file in the Configs folder, named by the upper-case hex
 * of its normalized name's UTF-8 bytes and holding a JSON object with the cookies and boss
 * settings. A save first builds the whole object from the newest known state (a queued write, else
 * the file) and passes it to queueWrite. queueWrite either writes at once or records the object in
 * the shared pending map and submits a job to the disk writer, so load and list see a queued save
 * before it reaches the disk. Every pass over the folder goes through accountFiles, which also
 * rebuilds the cache of files spelt with other capitals, so such files are still found, listed and
 * removed.
 */
#include "features/accountstore.h"

#include "core/crypto.h"
#include "core/deployment.h"
#include "core/diskwriter.h"
#include "core/outsidejson.h"
#include "platform/filetimes.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSaveFile>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelm {
namespace {

// Files written by earlier versions use these values: they must not change.
constexpr const char* kAccountKeySetting = "accountKey";
constexpr const char* kAccountIvSetting = "accountIv";
constexpr const char* kAccountKeyDefault = "ZvAcc0untK3y2019";
constexpr const char* kAccountIvDefault = "ZvAcc0untIv20190";

// An account file holds a few cookies and settings; anything this large is not ours.
constexpr qint64 kMaxFileBytes = 4 * 1024 * 1024;

// Files are read/write for the owner only; the folder also gets the owner's execute bit, so it can
// be entered.
const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// The deployment setting wins over the default; the text is taken as Latin-1 bytes, so characters
// outside that range do not survive.
QByteArray accountKey()
{
    return deployment()
        .string(QLatin1String(kAccountKeySetting), QLatin1String(kAccountKeyDefault))
        .toLatin1();
}

QByteArray accountIv()
{
    return deployment().string(QLatin1String(kAccountIvSetting), QLatin1String(kAccountIvDefault)).toLatin1();
}

// A number is taken only when it is whole and fits an int: 3.0 gives 3, while 2.5, a string, a
// missing member or 1e12 give the fallback.
int intMember(const QJsonObject& obj, const char* name, int fallback)
{
    const QJsonValue v = obj.value(QLatin1String(name));
    if (!v.isDouble())
        return fallback;
    const double d = v.toDouble();
    if (d != std::floor(d) || d < double(std::numeric_limits<int>::min()) ||
        d > double(std::numeric_limits<int>::max()))
        return fallback;
    return int(d);
}

QDateTime fileTime(const QString& path)
{
    return QFileInfo(path).lastModified();
}

// Example: "é" is UTF-8 C3 A9, so its file is "C3A9.zv"; a lower-case "c3a9.zv" stands for the
// same account but is another spelling.
QString ownFileName(const QString& normalizedName)
{
    return QString::fromLatin1(normalizedName.toUtf8().toHex().toUpper()) + QStringLiteral(".zv");
}

} // namespace

// Missing or wrongly typed members take the struct defaults: an empty id, false flags, mode and
// index 0, and 9999 goods.
BossConfig BossConfig::fromJson(const QJsonObject& obj)
{
    BossConfig c;
    c.bossConfigId = obj.value(QLatin1String("bossConfigId")).toString();
    c.bossConfigAutoJoin = obj.value(QLatin1String("bossConfigAutoJoin")).toBool();
    c.bossConfigAutoRevive = obj.value(QLatin1String("bossConfigAutoRevive")).toBool();
    c.bossConfigMode = intMember(obj, "bossConfigMode", 0);
    c.bossGoodsIndex = intMember(obj, "bossGoodsIndex", 0);
    c.bossGoodsAmount = intMember(obj, "bossGoodsAmount", 9999);
    return c;
}

QJsonObject bossConfigToJson(const BossConfig& config)
{
    return QJsonObject{{QStringLiteral("bossConfigId"), config.bossConfigId},
                       {QStringLiteral("bossConfigAutoJoin"), config.bossConfigAutoJoin},
                       {QStringLiteral("bossConfigAutoRevive"), config.bossConfigAutoRevive},
                       {QStringLiteral("bossConfigMode"), config.bossConfigMode},
                       {QStringLiteral("bossGoodsIndex"), config.bossGoodsIndex},
                       {QStringLiteral("bossGoodsAmount"), config.bossGoodsAmount}};
}

// Queued jobs hold their own reference to the pending map, so destruction is not blocked; it only
// logs how many writes have not reached the disk yet.
AccountStore::~AccountStore()
{
    const int left = pendingCount();
    if (left > 0)
        qWarning().noquote() << "[account] huy AccountStore khi con" << left
                             << "ban chua ghi xong - DiskWriter phai shutdown() truoc";
}

// Creates the folder and resets its permissions on every call, so callers can write into it
// without checking first.
QString AccountStore::configsDirectory()
{
    const QString dir =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/Configs");
    QDir().mkpath(dir);
    QFile::setPermissions(dir, kOwnerOnly | QFileDevice::ExeOwner);
    return dir;
}

QString AccountStore::filePath(const QString& name)
{
    return configsDirectory() + QLatin1Char('/') + ownFileName(normalized(name));
}

// Reverses ownFileName: only an even-length run of hex digits in either case is accepted, so
// "c3a9" and "C3A9" both give "é", while "abc" or "zz" give an empty name that callers skip.
QString AccountStore::nameFromFileName(const QString& baseName)
{
    if (baseName.isEmpty() || baseName.size() % 2 != 0)
        return QString();
    for (const QChar c : baseName) {
        const char l = c.toLatin1();
        if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f') || (l >= 'A' && l <= 'F')))
            return QString();
    }
    // Bytes that are not UTF-8 were never written by us; blanks and capitals
    // are dropped as filePath drops them, so a listed name finds its file.
    const QByteArray bytes = QByteArray::fromHex(baseName.toLatin1());
    const QString decoded = QString::fromUtf8(bytes);
    if (decoded.toUtf8() != bytes)
        return QString();
    return normalized(decoded);
}

// One pass over the folder; each file's time is read once.
QVector<AccountStore::AccountFile> AccountStore::accountFiles() const
{
    const QString dir = configsDirectory();
    QVector<AccountFile> files;
    // The cache is rebuilt from scratch on each pass, so a file deleted since the last pass drops
    // out of it.
    m_otherSpellings.clear();
    for (const platform::FileTime& f : platform::filesWithTimes(dir)) {
        // Only names ending in ".zv" in any case count: "x.ZV" is taken, "x.zv.bak" is not.
        const int dot = f.name.lastIndexOf(QLatin1Char('.'));
        if (dot < 0 || f.name.midRef(dot).compare(QLatin1String(".zv"), Qt::CaseInsensitive) != 0)
            continue;
        const QString name = nameFromFileName(f.name.left(dot));
        if (name.isEmpty())
            continue;
        files.append({name, dir + QLatin1Char('/') + f.name, f.modifiedMs});
        // A file not named as filePath would name it is remembered, so existingFile can fall back
        // to it without another pass.
        if (f.name != ownFileName(name))
            m_otherSpellings[name].append(files.last());
    }
    m_otherSpellingsRead = true;
    return files;
}

// Every file that stands for the account: ours, and any spelt with other
// capitals ("c3a9.zv", "61.ZV").
QStringList AccountStore::filesOf(const QString& name) const
{
    QStringList paths;
    for (const AccountFile& f : accountFiles()) {
        if (f.name == name)
            paths << f.path;
    }
    return paths;
}

// The file that load reads for the account: ours when it exists, else the
// newest other spelling; empty when there is none.
QString AccountStore::existingFile(const QString& name) const
{
    // Our own file wins even when another spelling is newer.
    const QString own = filePath(name);
    if (QFileInfo(own).isFile())
        return own;
    // The folder is read only when the cache was never filled; after that only passes over the
    // folder refresh it.
    if (!m_otherSpellingsRead)
        accountFiles();
    QString newest;
    qint64 newestTime = 0;
    for (const AccountFile& f : m_otherSpellings.value(name)) {
        // Keeps the largest time; on equal times the first file seen stays.
        if (newest.isEmpty() || f.time > newestTime) {
            newest = f.path;
            newestTime = f.time;
        }
    }
    return newest;
}

QJsonObject AccountStore::readFile(const QString& path)
{
    QFile f(path);
    // The size is checked before reading, so an oversized file is never loaded; any failure gives
    // an empty object.
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxFileBytes)
        return QJsonObject();
    const QByteArray text = f.read(kMaxFileBytes);
    f.close();
    if (text.isEmpty())
        return QJsonObject();
    QByteArray plain;
    try {
        plain = crypto::aesCbcDecrypt(QByteArray::fromBase64(text), accountKey(), accountIv());
    } catch (const crypto::CryptoError&) {
        return QJsonObject();
    }
    return outsidejson::readObject(plain);
}

// QSaveFile replaces the file only on commit, so a failed or short write is cancelled and the old
// file stays.
bool AccountStore::writeFile(const QString& path, const QJsonObject& obj)
{
    QByteArray text;
    try {
        text = crypto::aesCbcEncrypt(QJsonDocument(obj).toJson(QJsonDocument::Compact), accountKey(),
                                     accountIv());
    } catch (const crypto::CryptoError&) {
        return false;
    }
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    f.setPermissions(kOwnerOnly);
    if (f.write(text) != text.size()) {
        f.cancelWriting();
        return false;
    }
    return f.commit();
}

// An invalid time leaves the new modification time; setBossConfig passes the old one, so a
// settings change does not move the account up in list, which sorts by time.
void AccountStore::setFileTime(const QString& path, const QDateTime& time)
{
    if (!time.isValid())
        return;
    QFile f(path);
    if (f.open(QIODevice::ReadWrite))
        f.setFileTime(time, QFileDevice::FileModificationTime);
}

bool AccountStore::pendingObject(const QString& path, QJsonObject* out) const
{
    // Jobs erase entries while holding this mutex, so every lookup takes it too.
    QMutexLocker lock(&m_pending->mutex);
    const auto it = m_pending->writes.constFind(path);
    if (it == m_pending->writes.constEnd())
        return false;
    *out = it->json;
    return true;
}

// The newest object of the account: its queued write, else the file load reads.
QJsonObject AccountStore::startObject(const QString& path, const QString& existing) const
{
    QJsonObject obj;
    if (!pendingObject(path, &obj) && !existing.isEmpty())
        obj = readFile(existing);
    return obj;
}

// Answers from the queued write for our own path first, else from the file existingFile picks;
// with neither, the record keeps an empty username, which isReady rejects.
AccountRecord AccountStore::load(const QString& name) const
{
    AccountRecord rec;
    const QString n = normalized(name);
    if (n.isEmpty())
        return rec;
    const QString path = filePath(n);
    QString file = path;
    QJsonObject obj;
    if (!pendingObject(path, &obj)) {
        file = existingFile(n);
        if (file.isEmpty())
            return rec;
        // A write may have been queued meanwhile.
        if (!pendingObject(path, &obj))
            obj = readFile(file);
    }
    rec.username = n;
    for (const QJsonValue& v : obj.value(QLatin1String("cookies")).toArray()) {
        const QString s = v.toString();
        if (!s.isEmpty())
            rec.cookies << s;
    }
    rec.bossConfig = BossConfig::fromJson(obj);
    // A queued write whose file does not exist yet has an invalid time, and then the current time
    // is used.
    const QDateTime t = fileTime(file);
    rec.lastModified = t.isValid() ? t.toMSecsSinceEpoch() : QDateTime::currentMSecsSinceEpoch();
    return rec;
}

// Accounts that exist only as queued writes come first, then those on disk newest first; each name
// appears once, at the place of its newest file.
QStringList AccountStore::list() const
{
    QVector<AccountFile> files = accountFiles();
    // Newest first; equal times by file name, as a directory sorted by time lists them.
    std::sort(files.begin(), files.end(), [](const AccountFile& a, const AccountFile& b) {
        if (a.time != b.time)
            return a.time > b.time;
        return a.path < b.path;
    });
    QStringList onDisk;
    QSet<QString> seen;
    for (const AccountFile& f : files) {
        if (!seen.contains(f.name)) {
            seen.insert(f.name);
            onDisk << f.name;
        }
    }
    QStringList pendingOnly;
    {
        QMutexLocker lock(&m_pending->mutex);
        for (auto it = m_pending->writes.constBegin(); it != m_pending->writes.constEnd(); ++it) {
            // The pending keys are own file paths, so ".../61.zv" gives base name "61" and the
            // account "a".
            const QString n = nameFromFileName(QFileInfo(it.key()).completeBaseName());
            if (!n.isEmpty() && !seen.contains(n)) {
                seen.insert(n);
                pendingOnly << n;
            }
        }
    }
    return pendingOnly + onDisk;
}

// Replaces the username and cookies but keeps every other member, such as the boss settings; no
// time is kept, so the account moves to the top of list.
bool AccountStore::setCookies(const AccountRecord& record)
{
    const QString n = normalized(record.username);
    if (n.isEmpty())
        return false;
    const QString path = filePath(n);
    QJsonObject obj = startObject(path, existingFile(n));
    obj.insert(QStringLiteral("username"), n);
    obj.insert(QStringLiteral("cookies"), QJsonArray::fromStringList(record.cookies));
    return queueWrite(path, obj, QDateTime());
}

bool AccountStore::setBossConfig(const QString& name, const BossConfig& config)
{
    const QString n = normalized(name);
    if (n.isEmpty())
        return false;
    const QString path = filePath(n);
    const QString existing = existingFile(n);
    // The time is read before the save, so the file gets back its earlier time.
    const QDateTime time = existing.isEmpty() ? QDateTime() : fileTime(existing);
    QJsonObject obj = startObject(path, existing);
    if (!obj.contains(QLatin1String("username")))
        obj.insert(QStringLiteral("username"), n);
    const QJsonObject fields = bossConfigToJson(config);
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        obj.insert(it.key(), it.value());
    return queueWrite(path, obj, time);
}

// Without a writer the write happens here and now; with one the call returns true once the job is
// queued, not once the data is on disk.
bool AccountStore::queueWrite(const QString& path, const QJsonObject& obj, const QDateTime& time)
{
    if (!m_writer) {
        const bool ok = writeFile(path, obj);
        if (ok)
            setFileTime(path, time);
        return ok;
    }
    quint64 generation;
    {
        QMutexLocker lock(&m_pending->mutex);
        // Each save gets a new generation. Example: saves 5 and 6 of one path are queued; job 5
        // finishes, finds 6 in the entry and leaves it, so reads keep answering from save 6 until
        // job 6 clears it.
        generation = ++m_pending->generation;
        m_pending->writes.insert(path, PendingWrite{generation, obj});
    }
    // The job holds its own reference, so the map outlives the store for as long as jobs need it.
    std::shared_ptr<Pending> pending = m_pending;
    m_writer->submit(
        [pending, path, obj, time, generation]() { writeJob(*pending, path, obj, time, generation); });
    return true;
}

void AccountStore::writeJob(Pending& pending, const QString& path, const QJsonObject& obj,
                            const QDateTime& time, quint64 generation)
{
    // The entry is erased even when the write failed, so reads fall back to whatever file is on
    // disk.
    if (!writeFile(path, obj))
        qWarning().noquote() << "[account] ghi that bai" << path;
    else
        setFileTime(path, time);
    QMutexLocker lock(&pending.mutex);
    const auto it = pending.writes.find(path);
    if (it != pending.writes.end() && it->generation == generation)
        pending.writes.erase(it);
}

bool AccountStore::remove(const QString& name)
{
    const QString n = normalized(name);
    if (n.isEmpty())
        return false;
    if (m_currentAccount == n)
        m_currentAccount.clear();
    const QString path = filePath(n);
    {
        QMutexLocker lock(&m_pending->mutex);
        // The queued write goes first, so load and list stop answering from it.
        m_pending->writes.remove(path);
    }
    // Every file that lists as this account goes, not only ours.
    QStringList paths = filesOf(n);
    m_otherSpellings.remove(n);
    // Our own path is added even when no file exists yet; removeAll skips paths that do not exist.
    if (!paths.contains(path))
        paths << path;
    const auto removeAll = [paths]() {
        bool ok = true;
        for (const QString& p : paths) {
            if (QFile::exists(p) && !QFile::remove(p)) {
                qWarning().noquote() << "[account] xoa that bai" << p;
                ok = false;
            }
        }
        return ok;
    };
    if (!m_writer)
        return removeAll();
    m_writer->submit([removeAll]() { removeAll(); });
    // After the flush, success is judged by whether any of the paths still exists.
    m_writer->flush();
    for (const QString& p : paths) {
        if (QFile::exists(p))
            return false;
    }
    return true;
}

// Counts writes still queued or running.
int AccountStore::pendingCount() const
{
    QMutexLocker lock(&m_pending->mutex);
    return m_pending->writes.size();
}

} // namespace kelm
