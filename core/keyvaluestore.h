#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>
#include <memory>

namespace kelm {

class DiskWriter;

// Settings as JSON values under a section and a key, kept whole and encrypted
// in Store.zv in the per-user data folder. Read and changed on the GUI thread;
// each change queues a save on the disk writer, and only the newest save of a
// burst reaches the disk. The disk thread keeps its own copy of the data, fed
// with the changes themselves, so a change costs the GUI thread the same
// whatever the size of the store.
class KeyValueStore
{
public:
    KeyValueStore();
    ~KeyValueStore();
    KeyValueStore(const KeyValueStore&) = delete;
    KeyValueStore& operator=(const KeyValueStore&) = delete;

    void setReadOnly(bool readOnly) { m_readOnly = readOnly; }
    bool isReadOnly() const { return m_readOnly; }
    void setWriter(DiskWriter* writer) { m_writer = writer; }
    bool isLoaded() const { return m_loaded; }

    void load();
    // Null for an invalid name, undefined for a missing section or key.
    QJsonValue value(const QString& section, const QString& key) const;
    bool setValue(const QString& section, const QString& key, const QJsonValue& value);
    bool remove(const QString& section, const QString& key);
    // The whole object of one section; empty when missing or not an object.
    QJsonObject section(const QString& name) const;
    bool save();

    static bool isValidName(const QString& name);
    static QString filePath();
    // Encrypts the JSON bytes and writes them all-or-nothing.
    static bool writeFile(const QByteArray& json);

private:
    struct Data;
    struct DiskData;
    using Change = std::function<void(DiskData&)>;
    struct DiskSide;
    bool saveChange(Change change);
    // The decrypted JSON text, or empty when there is none to read.
    static QByteArray readFile();

    std::unique_ptr<Data> m_data;
    bool m_loaded = false;
    bool m_readOnly = false;
    DiskWriter* m_writer = nullptr;
    // The disk side's copy misses changes that were not queued (loading, a
    // save without writer, read-only): the next queued save sends the whole
    // data as JSON text, which the disk thread parses, so the two sides never
    // share containers. m_diskCopy holds that text when one is at hand.
    bool m_diskCopyStale = false;
    QByteArray m_diskCopy;
    // Shared with queued write jobs, which may outlive a store whose writer
    // was never shut down.
    std::shared_ptr<DiskSide> m_disk;
};

} // namespace kelm
