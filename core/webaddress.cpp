/*
 * Accepts text only as an http or https address with a host, and returns an empty QUrl for
 * anything else.
 */
#include "core/webaddress.h"

namespace kelm {

QUrl webAddressToOpen(const QString& text)
{
    const QUrl url(text, QUrl::TolerantMode);
    const QString scheme = url.scheme();
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        url.host().isEmpty())
        return QUrl();
    return url;
}

} // namespace kelm
