#pragma once

#include "platform/deviceidentity.h"

#include <QString>
#include <QVector>

namespace kelm {

// How this computer is named to the backend: built once by the application,
// never changed afterwards. Empty fields are sent as they are.
struct DeviceInfo
{
    QString machineId;
    QString mac;
    QString userName;

    static DeviceInfo collect();
};

namespace device {

QString machineGuid();
QString macAddress();
QString userName();

// The choice between the two machine-id sources.
QString machineGuidFrom(const platform::HwProfileReading& profile, const platform::RegistryReading& registry);

struct InterfaceEntry
{
    bool loopback = false;
    QString hardwareAddress;
};
// The address of the first interface that is not loopback, up or not.
QString firstNonLoopbackAddress(const QVector<InterfaceEntry>& interfaces);

} // namespace device
} // namespace kelm
