/*
 * Reads memory figures from /proc: the process counters from /proc/self/status and the system
 * status from /proc/meminfo, both parsed as kB tables turned into bytes. AddressSpace reads
 * /proc/self/maps once at construction into a sorted list of mapped ranges, and query answers from
 * that list, treating every gap as a free region.
 */
#include "platform/processmemory.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QVector>

#include <algorithm>

namespace kelm::platform {

namespace {

// Values of "Name:   123 kB" lines, in bytes.
QHash<QByteArray, qint64> readKbTable(const char* path)
{
    QHash<QByteArray, qint64> values;
    QFile f(QString::fromLatin1(path));
    if (!f.open(QIODevice::ReadOnly))
        return values;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        // E.g. "VmRSS:   2048 kB" gives key VmRSS and 2048 * 1024 = 2097152 bytes; lines whose
        // value lacks the kB unit are dropped.
        const QList<QByteArray> parts = line.mid(colon + 1).simplified().split(' ');
        bool ok = false;
        const qint64 v = parts.value(0).toLongLong(&ok);
        if (ok && parts.value(1) == "kB")
            values.insert(line.left(colon), v * 1024);
    }
    return values;
}

// The top of the user address space on 64-bit Linux.
constexpr quint64 kUserSpaceEnd = sizeof(void*) == 8 ? 0x7ffffffff000ULL : 0xc0000000ULL;

} // namespace

ProcessMemoryCounters processMemoryCounters()
{
    const auto v = readKbTable("/proc/self/status");
    ProcessMemoryCounters c;
    if (!v.contains("VmData") || !v.contains("VmRSS"))
        return c;
    c.ok = true;
    // The private, committed part of the process: data, heap, private maps
    // and the stack.
    c.privateUsage = v.value("VmData") + v.value("VmStk");
    c.workingSetSize = v.value("VmRSS");
    return c;
}

SystemMemoryStatus systemMemoryStatus()
{
    const auto v = readKbTable("/proc/meminfo");
    SystemMemoryStatus s;
    const qint64 total = v.value("MemTotal");
    if (total <= 0 || !v.contains("MemAvailable"))
        return s;
    s.ok = true;
    const qint64 available = v.value("MemAvailable");
    // Free swap counts with available memory as what the system can still commit.
    s.availPageFile = available + v.value("SwapFree");
    // E.g. total 8000000 and available 2000000 give 6000000 * 100 / 8000000 = 75 percent.
    s.memoryLoad = int(qBound<qint64>(0, (total - available) * 100 / total, 100));
    return s;
}

struct AddressSpace::Snapshot
{
    // Mapped ranges [start, end), sorted and disjoint.
    QVector<QPair<quint64, quint64>> mapped;
};

AddressSpace::AddressSpace() : m_snapshot(new Snapshot)
{
    QFile f(QStringLiteral("/proc/self/maps"));
    if (!f.open(QIODevice::ReadOnly))
        return;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const int dash = line.indexOf('-');
        const int space = line.indexOf(' ');
        if (dash <= 0 || space <= dash)
            continue;
        bool ok1 = false, ok2 = false;
        const quint64 start = line.left(dash).toULongLong(&ok1, 16);
        const quint64 end = line.mid(dash + 1, space - dash - 1).toULongLong(&ok2, 16);
        // Ranges starting at or above the user-space end are dropped, and longer ones are clipped
        // to it.
        if (ok1 && ok2 && end > start && start < kUserSpaceEnd)
            m_snapshot->mapped.append({start, qMin(end, kUserSpaceEnd)});
    }
    // Pairs sort by start first, giving the order the binary search in query needs.
    std::sort(m_snapshot->mapped.begin(), m_snapshot->mapped.end());
}

AddressSpace::~AddressSpace() = default;

bool AddressSpace::query(quint64 address, MemoryRegion* region) const
{
    if (address >= kUserSpaceEnd || !region)
        return false;
    const auto& mapped = m_snapshot->mapped;
    // The first mapping that ends above address.
    const auto it =
        std::upper_bound(mapped.begin(), mapped.end(), address,
                         [](quint64 a, const QPair<quint64, quint64>& m) { return a < m.second; });
    if (it != mapped.end() && it->first <= address) {
        *region = {it->first, it->second - it->first, false};
        return true;
    }
    // A gap starts at the address rounded down to its 4 KiB page and reaches the next mapping, or
    // the user-space end when none follows; e.g. 0x2345 before a mapping at 0x5000 gives base
    // 0x2000, size 0x3000.
    const quint64 base = address & ~quint64(0xfff);
    const quint64 end = it != mapped.end() ? it->first : kUserSpaceEnd;
    *region = {base, end - base, true};
    return true;
}

} // namespace kelm::platform
