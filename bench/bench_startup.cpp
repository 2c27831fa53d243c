#include "core/cloneargs.h"
#include "platform/namedmutex.h"

#include <benchmark/benchmark.h>

// Parsing the command line of a clone worker.
static void BM_ParseCloneArgs(benchmark::State& state)
{
    const QStringList args{"KelmTool", "--clone-worker", "--clone-user= SomeUser ", "--clone-svid=12",
                           "--clone-label=x", "--clone-timeout=120000", "--clone-pos=10,20"};
    for (auto _ : state)
        benchmark::DoNotOptimize(kelm::parseCloneArgs(args));
}
BENCHMARK(BM_ParseCloneArgs);

// The "does it exist" check the updater launch and tray notices make.
static void BM_NamedMutexExists(benchmark::State& state)
{
    auto held = kelm::platform::NamedMutex::create(QStringLiteral("KelmTool_BenchHeld"));
    for (auto _ : state)
        benchmark::DoNotOptimize(kelm::platform::NamedMutex::exists(QStringLiteral("KelmTool_BenchHeld")));
}
BENCHMARK(BM_NamedMutexExists);

BENCHMARK_MAIN();
