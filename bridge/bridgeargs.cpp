// The argument rule on its own, free of the router's object code, so a
// fuzzer can build it with Qt Core alone.
#include "bridge/bridgerouter.h"

#include <QJsonDocument>
#include <QJsonParseError>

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
    QJsonParseError pe{};
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &pe);
    const bool good = pe.error == QJsonParseError::NoError && doc.isObject();
    if (ok)
        *ok = good;
    return good ? doc.object() : QJsonObject();
}

} // namespace bridge
} // namespace kelm
