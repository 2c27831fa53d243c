#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <atomic>
#include <memory>

namespace kelm {

class DiskWriter;

// Settings as JSON values under a section and a key, kept whole and encrypted
// in Store.zv in the per-user data folder. Read and changed on the GUI thread;
// each change queues a save on the disk writer, and only the newest save of a
// burst reaches the disk.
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
    bool save();

    static bool isValidName(const QString& name);
    static QString filePath();
    // Encrypts the JSON bytes and writes them all-or-nothing.
    static bool writeFile(const QByteArray& json);

private:
    QJsonObject m_data;
    bool m_loaded = false;
    bool m_readOnly = false;
    DiskWriter* m_writer = nullptr;
    // Shared with queued write jobs, which may outlive a store whose writer
    // was never shut down.
    std::shared_ptr<std::atomic<int>> m_generation;
};

} // namespace kelm
