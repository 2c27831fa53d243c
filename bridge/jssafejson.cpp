#include "bridge/jssafejson.h"

#include "bridge/bridgerouter.h"

namespace kelm {

QString toJsSafeJson(const QJsonObject& object)
{
    QString text = bridge::compactJson(object);
    text.replace(QChar(0x2028), QLatin1String("\\u2028"));
    text.replace(QChar(0x2029), QLatin1String("\\u2029"));
    return text;
}

} // namespace kelm
