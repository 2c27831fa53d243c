/*
 * Uses a self-pipe: the signal handler writes one byte to a non-blocking pipe, and a
 * QSocketNotifier on the read end, parented to context, drains it and calls onEnd in that object's
 * thread. A global flag allows one successful installation per process; a failed pipe2 clears the
 * flag so a later call may try again.
 */
#include "platform/sessionend.h"

#include <QObject>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace kelm::platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_installed{false};

// Only async-signal-safe calls: the event loop does the rest.
void onSignal(int)
{
    // errno is saved and restored so the interrupted code never sees a value changed by write.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

bool watchSessionEnd(QObject* context, std::function<void()> onEnd)
{
    if (!context || g_installed.exchange(true))
        return false;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_installed = false;
        return false;
    }
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier, onEnd = std::move(onEnd)] {
        char buf[16];
        while (::read(g_pipe[0], buf, sizeof buf) > 0) {
        }
        // Disabling the notifier leaves later signal bytes unread, so onEnd runs once.
        notifier->setEnabled(false);
        if (onEnd)
            onEnd();
    });
    struct sigaction sa
    {
    };
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : kSignals)
        ::sigaction(s, &sa, nullptr);
    return true;
}

} // namespace kelm::platform
