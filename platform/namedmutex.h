#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

namespace kelm::platform {

// A process-shared mutex known by name, as the Windows named mutex our code
// relies on: it exists while any process holds a handle to it, a handle can be
// owned (locked) by one holder at a time, and everything a process holds is
// released when that process ends, however it ends.
class NamedMutex
{
public:
    enum class CreateResult { Created, AlreadyExisted, Failed };

    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Creates the mutex or opens the existing one. With `initiallyOwned`, a new
    // mutex is also locked by this handle (an existing one never is).
    static std::unique_ptr<NamedMutex> create(const QString& name, bool initiallyOwned = false,
                                              CreateResult* result = nullptr);
    // Opens the mutex only when some process holds it; null otherwise.
    static std::unique_ptr<NamedMutex> open(const QString& name);
    static bool exists(const QString& name);

    // Waits at most timeoutMs (negative: forever) to own the mutex.
    bool lock(int timeoutMs = -1);
    void unlock();
    bool isOwned() const { return m_ownFd >= 0; }
    QString name() const { return m_name; }

    // Folder of the lock files: the per-user runtime folder, or one of ours in
    // the temporary folder. Empty, and every mutex fails, when that folder is
    // not ours alone.
    static QString lockDirectory();

private:
    NamedMutex(const QString& name, const QByteArray& base, int fd);

    QString m_name;
    QByteArray m_base; // lock folder and escaped name
    int m_fd = -1;     // shared lock: the handle keeps the mutex alive
    int m_ownFd = -1;  // exclusive lock: ownership
};

} // namespace kelm::platform
