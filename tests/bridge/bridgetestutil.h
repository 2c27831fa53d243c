#pragma once

// Shared by the bridge tests: a method spec in one call.
#include "bridge/bridgerouter.h"

namespace kelmtest {

inline kelm::bridge::MethodSpec method(const QString& name, kelm::bridge::Handler handler,
                                       int timeoutMs = kelm::bridge::kDefaultTimeoutMs, quint32 flags = 0)
{
    kelm::bridge::MethodSpec spec;
    spec.name = name;
    spec.handler = std::move(handler);
    spec.timeoutMs = timeoutMs;
    spec.flags = flags;
    return spec;
}

} // namespace kelmtest
