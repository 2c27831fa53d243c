#pragma once

#include <QString>

// The sources the operating system offers for naming this computer.
namespace kelm::platform {

// The current hardware profile (GetCurrentHwProfileW); guid is the braced form.
struct HwProfileReading
{
    bool ok = false;
    QString guid;
};
HwProfileReading currentHwProfile();

// The value "MachineGuid" under HKLM\SOFTWARE\Microsoft\Cryptography, read in
// the 64-bit view into a 256-byte buffer.
enum class RegistryValueType { String, Other };
struct RegistryReading
{
    bool ok = false;
    RegistryValueType type = RegistryValueType::Other;
    QString text;
};
RegistryReading readMachineGuidValue();

} // namespace kelm::platform
