#pragma once

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

namespace kelm {

class DiskWriter;

// A game account's boss-fight settings.
struct BossConfig
{
    QString bossConfigId;
    bool bossConfigAutoJoin = false;
    bool bossConfigAutoRevive = false;
    int bossConfigMode = 0;
    int bossGoodsIndex = 0;
    int bossGoodsAmount = 9999;

    static BossConfig fromJson(const QJsonObject& obj);
};

// All six fields, under the keys fromJson reads.
QJsonObject bossConfigToJson(const BossConfig& config);

struct AccountRecord
{
    QString username;
    QStringList cookies;
    BossConfig bossConfig;
    qint64 lastModified = 0;

    // Ready for clone check-in: a name and at least 3 cookies.
    bool isReady() const { return !username.isEmpty() && cookies.size() >= 3; }
};

// One encrypted file per game account in the data folder's "Configs": the
// portal cookies of its last login and its boss settings. Writes go through
// the disk writer; until one has reached the disk, reads are answered from
// the pending cache.
class AccountStore
{
public:
    AccountStore() = default;
    ~AccountStore();
    AccountStore(const AccountStore&) = delete;
    AccountStore& operator=(const AccountStore&) = delete;

    void setWriter(DiskWriter* writer) { m_writer = writer; }

    static QString configsDirectory();
    static QString filePath(const QString& name);
    static QString nameFromFileName(const QString& baseName);
    static QJsonObject readFile(const QString& path);
    static bool writeFile(const QString& path, const QJsonObject& obj);
    static void setFileTime(const QString& path, const QDateTime& time);

    AccountRecord load(const QString& name) const;
    QStringList list() const;
    bool setCookies(const AccountRecord& record);
    bool setBossConfig(const QString& name, const BossConfig& config);
    bool remove(const QString& name);

    void setCurrentAccount(const QString& name) { m_currentAccount = normalized(name); }
    QString currentAccount() const { return m_currentAccount; }

    int pendingCount() const;
    static QString normalized(const QString& name) { return name.trimmed().toLower(); }

private:
    struct PendingWrite
    {
        quint64 generation = 0;
        QJsonObject json;
    };
    // Shared with queued jobs, which may outlive the store.
    struct Pending
    {
        QMutex mutex;
        QHash<QString, PendingWrite> writes;
        quint64 generation = 0;
    };

    // A file of the Configs folder and the account it stands for.
    struct AccountFile
    {
        QString name;
        QString path;
        qint64 time = 0; // milliseconds since the epoch
    };
    QVector<AccountFile> accountFiles() const;
    QStringList filesOf(const QString& name) const;
    QString existingFile(const QString& name) const;

    bool pendingObject(const QString& path, QJsonObject* out) const;
    QJsonObject startObject(const QString& path, const QString& existing) const;
    bool queueWrite(const QString& path, const QJsonObject& obj, const QDateTime& time);
    static void writeJob(Pending& pending, const QString& path, const QJsonObject& obj, const QDateTime& time,
                         quint64 generation);

    QString m_currentAccount;
    DiskWriter* m_writer = nullptr;
    // The files spelt other than filePath spells them, by account. Only other
    // programs write such files: they are read at the first need and again at
    // every pass over the folder, so a save need not pass over it.
    mutable QHash<QString, QVector<AccountFile>> m_otherSpellings;
    mutable bool m_otherSpellingsRead = false;
    std::shared_ptr<Pending> m_pending = std::make_shared<Pending>();
};

} // namespace kelm
