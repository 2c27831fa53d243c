// One WinINet request of the Flash module through its import slots, with the
// hooks installed and a pass-through filter, against the same request with
// the slots holding the system's functions. Run both in one go and compare.
// Also an export lookup that misses, on a large and on a hostile image.

#include "native/tarnax/tarnax.h"
#include "platform/win32/win32_testing.h"
#include "win32/fakeflash.h"
#include "win32/pegenerator.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Times one WinINet request that a fake Flash control makes through its import slots: once with
// the Tarnax hooks installed and a filter that changes nothing, once with the slots left alone.
// Both variants share one control module, loaded on first use, and rescript the same 16 KiB reply
// before they run. The hooked variant installs and sets its filter before the loop, and clears
// them in reverse order after it. A second group times a GetProcAddress miss on an image of 100000
// exports, plain and with a corrupted name count, against std::lower_bound over the same sorted
// names.
class PassThrough : public kelm::FlashRequestFilter
{
public:
    void filterRequest(kelm::FlashRequest&) override {}
    void onServed(const QString&) override {}
};

HMODULE controlModule()
{
    // Static, and declared before the module, so the folder holding the loaded image exists for
    // the whole process.
    static QTemporaryDir dir;
    // The lambda runs once. A null module from a failed load is kept and returned to every later
    // caller.
    static HMODULE module = [] {
        const std::string path = kelm::fakeflash::install(dir.path().toStdString(), "Flash.ocx",
                                                          kelm::fakeflash::controlImageSpec());
        return LoadLibraryW(kelm::win32::fromUtf8(path).c_str());
    }();
    return module;
}

void request(benchmark::State& state, bool hooked)
{
    HMODULE module = controlModule();
    kelm::win32test::resetNetwork();
    kelm::win32test::scriptUrl("http://cdn.test/game.swf", {200, "", std::string(16 * 1024, 'x')});
    PassThrough filter;
    QString error;
    if (hooked) {
        kelm::TarnaxHooks::install(module, &error);
        kelm::TarnaxHooks::setRequestFilter(&filter);
    }
    kelm::fakeflash::FetchOptions options;
    options.onCallingThread = true;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kelm::fakeflash::fetch(module, "http://cdn.test/game.swf", options));
        // Runs inside the timed loop in both variants, so its cost is the same on each side of the
        // comparison.
        kelm::win32test::takeSentRequests();
    }
    if (hooked) {
        kelm::TarnaxHooks::setRequestFilter(nullptr);
        kelm::TarnaxHooks::uninstall();
        kelm::TarnaxHooks::clearCounters();
    }
}

void BM_RequestWithoutHooks(benchmark::State& state)
{
    request(state, false);
    state.SetLabel("floor of BM_RequestThroughHooks");
}

void BM_RequestThroughHooks(benchmark::State& state)
{
    request(state, true);
    state.SetLabel(
        "floor: BM_RequestWithoutHooks, the request with the slots holding the system's functions");
}

// GetProcAddress on a control image of 100000 exports: a name it lacks, and
// the same on a copy whose name count claims 2^32 - 1 entries. The floor is
// std::lower_bound with strcmp over the same sorted names in memory.
std::vector<std::string> exportNames()
{
    std::vector<std::string> names;
    for (int i = 0; i < 100000; ++i)
        names.push_back("Export" + std::to_string(i));
    // Sorted as strings, so "Export10" comes before "Export2". The probe "Export5000x" falls after
    // "Export50009" and before "Export5001", so every search misses.
    std::sort(names.begin(), names.end());
    return names;
}

HMODULE exportImage(bool hostile)
{
    static QTemporaryDir dir;
    kelm::testsupport::PeImageSpec spec;
    spec.exports = exportNames();
    const QString path = dir.filePath(hostile ? "Hostile.ocx" : "Exports.ocx");
    kelm::testsupport::writePeImage(path.toStdString(), spec);
    HMODULE module = LoadLibraryW(path.toStdWString().c_str());
    auto* base = reinterpret_cast<std::uint8_t*>(module);
    if (module && hostile) {
        std::uint32_t directory = 0;
        // Reads a 32-bit directory address from a fixed header offset. The four bytes 24 into that
        // directory are then set to 0xFF, with the page made writable only for the memset.
        std::memcpy(&directory, base + 0x40 + 24 + 112, 4);
        DWORD old = 0;
        VirtualProtect(base + directory + 24, 4, PAGE_READWRITE, &old);
        std::memset(base + directory + 24, 0xFF, 4);
        VirtualProtect(base + directory + 24, 4, old, &old);
    }
    return module;
}

void lookupMiss(benchmark::State& state, bool hostile)
{
    HMODULE module = exportImage(hostile);
    // Only the plain image must resolve its last name, "Export99999", before its misses are timed.
    if (!module || (!hostile && !GetProcAddress(module, "Export99999"))) {
        state.SkipWithError("image not loaded");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(GetProcAddress(module, "Export5000x"));
    FreeLibrary(module);
}

void BM_ExportLookupMiss(benchmark::State& state)
{
    lookupMiss(state, false);
    state.SetLabel("floor: BM_ExportLookupMissFloorLowerBound, a binary search of the same names in memory");
}

void BM_ExportLookupMissHostileCount(benchmark::State& state)
{
    lookupMiss(state, true);
    state.SetLabel("floor: BM_ExportLookupMissFloorLowerBound, a binary search of the same names in memory");
}

void BM_ExportLookupMissFloorLowerBound(benchmark::State& state)
{
    const std::vector<std::string> names = exportNames();
    std::vector<const char*> table;
    // The pointers stay valid because names outlives table in this scope.
    for (const std::string& n : names)
        table.push_back(n.c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(
            std::lower_bound(table.begin(), table.end(), "Export5000x",
                             [](const char* a, const char* b) { return std::strcmp(a, b) < 0; }));
    state.SetLabel("floor of BM_ExportLookupMiss and BM_ExportLookupMissHostileCount");
}

} // namespace

BENCHMARK(BM_RequestWithoutHooks);
BENCHMARK(BM_RequestThroughHooks);
BENCHMARK(BM_ExportLookupMiss);
BENCHMARK(BM_ExportLookupMissHostileCount);
BENCHMARK(BM_ExportLookupMissFloorLowerBound);
BENCHMARK_MAIN();
