/*
 * Gathers the three identifiers that name this computer to the backend. The machine id is the
 * hardware-profile GUID, or a registry string when the profile yields none. The MAC is the address
 * of the first non-loopback interface, and the user name comes from USER, then USERNAME. The
 * selection rules sit in machineGuidFrom and firstNonLoopbackAddress, which take readings as
 * arguments, apart from the platform calls.
 */
#include "core/deviceinfo.h"

#include <QNetworkInterface>

namespace kelm {

DeviceInfo DeviceInfo::collect()
{
    DeviceInfo info;
    info.machineId = device::machineGuid();
    info.mac = device::macAddress();
    info.userName = device::userName();
    return info;
}

namespace device {

namespace {
QString withoutBraces(QString s)
{
    s.remove(QLatin1Char('{'));
    s.remove(QLatin1Char('}'));
    return s;
}
} // namespace

QString machineGuidFrom(const platform::HwProfileReading& profile, const platform::RegistryReading& registry)
{
    if (profile.ok) {
        // left(38) keeps at most a braced GUID's 38 characters; stripping the braces leaves 36.
        const QString guid = withoutBraces(profile.guid.left(38));
        // An all-zero profile GUID names no machine.
        if (!guid.isEmpty() && !guid.contains(QLatin1String("00000000-0000-0000-0000-000000000000")))
            return guid;
    }
    if (registry.ok && registry.type == platform::RegistryValueType::String) {
        QString text = registry.text;
        // The registry text is cut at its first NUL, then loses its braces and surrounding
        // whitespace.
        const int nul = text.indexOf(QChar(0));
        if (nul >= 0)
            text.truncate(nul);
        return withoutBraces(text).trimmed();
    }
    return {};
}

QString machineGuid()
{
    const platform::HwProfileReading profile = platform::currentHwProfile();
    if (profile.ok) {
        // A default registry reading is passed, so readMachineGuidValue is called only when the
        // profile yields no usable GUID.
        const QString guid = machineGuidFrom(profile, {});
        if (!guid.isEmpty())
            return guid;
    }
    return machineGuidFrom(profile, platform::readMachineGuidValue());
}

QString firstNonLoopbackAddress(const QVector<InterfaceEntry>& interfaces)
{
    for (const InterfaceEntry& e : interfaces) {
        // Interfaces are taken in the given order; an interface that is down still counts.
        if (!e.loopback)
            return e.hardwareAddress;
    }
    return {};
}

QString macAddress()
{
    QVector<InterfaceEntry> entries;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces())
        entries.append({iface.flags().testFlag(QNetworkInterface::IsLoopBack), iface.hardwareAddress()});
    return firstNonLoopbackAddress(entries);
}

QString userName()
{
    const QString user = qEnvironmentVariable("USER");
    if (!user.isEmpty())
        return user;
    // Returns empty when both variables are empty.
    return qEnvironmentVariable("USERNAME");
}

} // namespace device
} // namespace kelm
