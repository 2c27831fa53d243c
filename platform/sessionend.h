#pragma once

#include <functional>

class QObject;

namespace kelm::platform {

// Turns the platform's end-of-session request into a call of onEnd from the
// event loop of the thread that owns context. Here that request is SIGTERM,
// SIGHUP or SIGINT (a logout, `kill`, a closed terminal, Ctrl+C); onEnd runs
// once, later requests change nothing. Once per process.
bool watchSessionEnd(QObject* context, std::function<void()> onEnd);

} // namespace kelm::platform
