// noteSwfCommand runs on the GUI thread for every command of the game: its
// cost against a plain memcpy of the same bytes. The crash reporter's 24 MiB
// ballast is made resident on a thread of its own once the first page has
// shown: its cost against the kernel populating the same memory in one mmap,
// the physical limit.
#include "native/kxnative/kxnative.h"
#include "platform/win32/win32.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <cstring>
#include <sys/mman.h>

namespace {

QString command(int length, char fill)
{
    return QStringLiteral("game.") + QString(length - 5, QLatin1Char(fill));
}

void BM_NoteSwfCommand(benchmark::State& state)
{
    // Two commands in turn: every call starts a new slot (no repeat count).
    const QString a = command(int(state.range(0)), 'a');
    const QString b = command(int(state.range(0)), 'b');
    bool flip = false;
    for (auto _ : state) {
        kelm::crashreport::noteSwfCommand(flip ? a : b);
        flip = !flip;
    }
    state.SetLabel("floor: BM_MemcpySameBytes, a plain copy of the command's bytes");
}
BENCHMARK(BM_NoteSwfCommand)->Arg(16)->Arg(80);

void BM_MemcpySameBytes(benchmark::State& state)
{
    const QString a = command(int(state.range(0)), 'a');
    char out[256];
    for (auto _ : state) {
        std::memcpy(out, a.constData(), size_t(a.size()) * sizeof(QChar));
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetLabel("floor of BM_NoteSwfCommand");
}
BENCHMARK(BM_MemcpySameBytes)->Arg(16)->Arg(80);

constexpr size_t kBallastBytes = 24 * 1024 * 1024;

// As the crash reporter makes its ballast resident, and gives it back.
void BM_BallastResident(benchmark::State& state)
{
    for (auto _ : state) {
        void* block = VirtualAlloc(nullptr, kBallastBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        WIN32_MEMORY_RANGE_ENTRY range{block, kBallastBytes};
        if (!block || !PrefetchVirtualMemory(GetCurrentProcess(), 1, &range, 0)) {
            state.SkipWithError("ballast not resident");
            break;
        }
        VirtualFree(block, 0, MEM_RELEASE);
    }
    state.SetLabel("floor: BM_FloorMmapPopulate, one mmap with MAP_POPULATE (the kernel's own cost)");
}
BENCHMARK(BM_BallastResident)->Unit(benchmark::kMillisecond);

void BM_FloorMmapPopulate(benchmark::State& state)
{
    for (auto _ : state) {
        void* block = mmap(nullptr, kBallastBytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (block == MAP_FAILED) {
            state.SkipWithError("mmap failed");
            break;
        }
        munmap(block, kBallastBytes);
    }
    state.SetLabel("floor of BM_BallastResident");
}
BENCHMARK(BM_FloorMmapPopulate)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
