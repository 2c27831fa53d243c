// One WinINet request of the Flash module through its import slots, with the
// hooks installed and a pass-through filter, against the same request with
// the slots holding the system's functions. Run both in one go and compare.

#include "native/tarnax/tarnax.h"
#include "platform/win32/win32_testing.h"
#include "win32/fakeflash.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>

namespace {

class PassThrough : public kelm::FlashRequestFilter
{
public:
    void filterRequest(kelm::FlashRequest&) override {}
    void onServed(const QString&) override {}
};

HMODULE controlModule()
{
    static QTemporaryDir dir;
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
}

void BM_RequestThroughHooks(benchmark::State& state)
{
    request(state, true);
}

} // namespace

BENCHMARK(BM_RequestWithoutHooks);
BENCHMARK(BM_RequestThroughHooks);
BENCHMARK_MAIN();
