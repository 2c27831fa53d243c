#pragma once

#include <QString>
#include <QUrl>

namespace kelm {

// The address a page or a remote command asks the desktop to open, when it is
// an http or https address with a host; else an empty QUrl. Without a host the
// opener reads what follows the scheme as something else
// ("http:javascript:alert(1)", "https:file:///etc/passwd").
QUrl webAddressToOpen(const QString& text);

} // namespace kelm
