#pragma once

// A pseudo-terminal whose far end the test holds: a program opens name() as
// its terminal, shown() is what it printed there, and hangUp() closes the far
// end, as a closed terminal window or a dropped ssh session does. The test
// process never takes it as its own controlling terminal.
#include <QByteArray>
#include <QString>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace kelmtest {

class Terminal
{
public:
    Terminal()
    {
        m_fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_fd >= 0 &&
            (::grantpt(m_fd) != 0 || ::unlockpt(m_fd) != 0 || ::fcntl(m_fd, F_SETFL, O_NONBLOCK) != 0))
            hangUp();
    }
    ~Terminal() { hangUp(); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    QString name() const { return isOpen() ? QString::fromLocal8Bit(::ptsname(m_fd)) : QString(); }

    // Everything shown so far ("\n" shows as "\r\n"). Reading also keeps a
    // chatty program from filling the terminal and waiting on it.
    const QByteArray& shown()
    {
        char buf[65536];
        ssize_t n;
        while (m_fd >= 0 && (n = ::read(m_fd, buf, sizeof buf)) > 0)
            m_shown.append(buf, int(n));
        return m_shown;
    }

    // What the user types: "\x03" is a Ctrl-C.
    bool type(const QByteArray& keys)
    {
        return m_fd >= 0 && ::write(m_fd, keys.constData(), size_t(keys.size())) == keys.size();
    }

    void hangUp()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    QByteArray m_shown;
};

} // namespace kelmtest
