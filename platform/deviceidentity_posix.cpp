#include "platform/deviceidentity.h"

#include <QFile>

#include <cctype>

namespace kelm::platform {

HwProfileReading currentHwProfile()
{
    // No hardware profiles here; the machine GUID comes from the machine id.
    return {};
}

RegistryReading readMachineGuidValue()
{
    RegistryReading r;
    QFile f(QStringLiteral("/etc/machine-id"));
    if (!f.open(QIODevice::ReadOnly))
        return r;
    // The registry read fails when the value and its terminator do not fit
    // the 256-byte buffer of UTF-16 text.
    const QByteArray raw = f.read(128);
    if (raw.size() > 127)
        return r;
    r.ok = true;
    if (raw.contains('\0'))
        return r; // not text: stands for a value of another type
    r.type = RegistryValueType::String;
    const QByteArray id = raw.trimmed();
    bool hex = id.size() == 32;
    for (char c : id)
        hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    if (hex) {
        // The GUID layout the registry value has: 8-4-4-4-12, lower case.
        const QString s = QString::fromLatin1(id).toLower();
        r.text = s.mid(0, 8) + QLatin1Char('-') + s.mid(8, 4) + QLatin1Char('-') + s.mid(12, 4) +
                 QLatin1Char('-') + s.mid(16, 4) + QLatin1Char('-') + s.mid(20);
    } else {
        r.text = QString::fromUtf8(raw);
    }
    return r;
}

} // namespace kelm::platform
