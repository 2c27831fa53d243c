#pragma once

#include <QtGlobal>

#include <memory>

// Memory figures of this process and of the system.
namespace kelm::platform {

// GetProcessMemoryInfo with the extended counters, for this process.
struct ProcessMemoryCounters
{
    bool ok = false;
    qint64 privateUsage = 0;
    qint64 workingSetSize = 0;
};
ProcessMemoryCounters processMemoryCounters();

// GlobalMemoryStatusEx: what the system can still commit, and the memory load
// in percent.
struct SystemMemoryStatus
{
    bool ok = false;
    qint64 availPageFile = 0;
    int memoryLoad = 0;
};
SystemMemoryStatus systemMemoryStatus();

// VirtualQuery over this process's address space, taken as one snapshot so a
// walk sees a consistent picture.
struct MemoryRegion
{
    quint64 base = 0;
    quint64 size = 0;
    bool free = false;
};
class AddressSpace
{
public:
    AddressSpace();
    ~AddressSpace();
    AddressSpace(const AddressSpace&) = delete;
    AddressSpace& operator=(const AddressSpace&) = delete;

    // The region that holds address; false past the end of the address space.
    bool query(quint64 address, MemoryRegion* region) const;

private:
    struct Snapshot;
    std::unique_ptr<Snapshot> m_snapshot;
};

} // namespace kelm::platform
