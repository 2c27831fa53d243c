#pragma once

#include <QtGlobal>

#include <cmath>
#include <limits>

// JSON numbers read from outside (the store, manifests, pages) can be any
// double; converting one outside the target range is undefined, so every
// reader goes through these.
namespace kelm {

inline qint64 saturatingInt64(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 9.2e18)
        return std::numeric_limits<qint64>::max();
    if (v <= -9.2e18)
        return std::numeric_limits<qint64>::min();
    return qint64(std::trunc(v));
}

inline int saturatingInt(double v)
{
    if (std::isnan(v))
        return 0;
    const double whole = std::trunc(v);
    return int(qBound(double(std::numeric_limits<int>::min()), whole, double(std::numeric_limits<int>::max())));
}

} // namespace kelm
