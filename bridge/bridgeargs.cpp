// The argument rule on its own, free of the router's object code, so a
// fuzzer can build it with Qt Core alone.
#include "bridge/bridgerouter.h"
#include "core/outsidejson.h"

namespace kelm {
namespace bridge {

QJsonObject parseArgs(const QString& argsJson, bool* ok)
{
    const QString text = argsJson.trimmed();
    if (text.isEmpty()) {
        if (ok)
            *ok = true;
        return {};
    }
    // The usual arguments of a call without any: no parser needed.
    if (text == QLatin1String("{}")) {
        if (ok)
            *ok = true;
        return {};
    }
    return outsidejson::readObject(text.toUtf8(), ok);
}

} // namespace bridge
} // namespace kelm
