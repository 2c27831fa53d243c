// noteSwfCommand runs on the GUI thread for every command of the game: its
// cost against a plain memcpy of the same bytes.
#include "native/kxnative/kxnative.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <cstring>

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
}
BENCHMARK(BM_MemcpySameBytes)->Arg(16)->Arg(80);

} // namespace

BENCHMARK_MAIN();
