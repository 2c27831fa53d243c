#include "bridge/jssafejson.h"

#include <QJsonDocument>

namespace kelm {

namespace {

// U+2028 and U+2029 in UTF-8 share these two lead bytes.
const char kLineSeparatorLead[] = "\xE2\x80";

} // namespace

QByteArray toJsSafeJsonUtf8(const QJsonObject& object)
{
    QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact);
    // Rare in answers: look once before paying for the replacements.
    if (text.contains(kLineSeparatorLead)) {
        text.replace("\xE2\x80\xA8", "\\u2028");
        text.replace("\xE2\x80\xA9", "\\u2029");
    }
    return text;
}

QString toJsSafeJson(const QJsonObject& object)
{
    return QString::fromUtf8(toJsSafeJsonUtf8(object));
}

} // namespace kelm
