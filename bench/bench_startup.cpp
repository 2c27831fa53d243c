// Start-up: from exec to the first window shown, KelmTool against a bare
// QWebView program. A generic plugin loaded into both through the
// environment reports the first exposed window and ends the process.
#include "core/cloneargs.h"
#include "platform/namedmutex.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

// One start of the program in a fresh home; false when it shows no window.
bool startToFirstWindow(benchmark::State& state, const QString& program)
{
    state.PauseTiming();
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(KELM_BENCH_PLUGIN_DIR));
    env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("kelmfirstshow"));
    QFile::setPermissions(home.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.setStandardErrorFile(QProcess::nullDevice());
    state.ResumeTiming();
    p.start(program, QStringList());
    QByteArray out;
    while (!out.contains("shown") && p.waitForReadyRead(30000))
        out += p.readAllStandardOutput();
    state.PauseTiming();
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished();
    }
    state.ResumeTiming();
    return out.contains("shown");
}

void runStartup(benchmark::State& state, const QString& program)
{
    int failures = 0;
    for (auto _ : state)
        failures += startToFirstWindow(state, program) ? 0 : 1;
    state.counters["failures"] = failures;
}

} // namespace

static void BM_KelmToolToFirstWindow(benchmark::State& state)
{
    runStartup(state, QStringLiteral(KELM_BIN_DIR "/KelmTool"));
}
BENCHMARK(BM_KelmToolToFirstWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

static void BM_BareWebViewToFirstWindow(benchmark::State& state)
{
    runStartup(state, QStringLiteral(KELM_BIN_DIR "/bench_bareweb"));
}
BENCHMARK(BM_BareWebViewToFirstWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Parsing the command line of a clone worker.
static void BM_ParseCloneArgs(benchmark::State& state)
{
    const QStringList args{"KelmTool",         "--clone-worker",  "--clone-user= SomeUser ",
                           "--clone-svid=12",  "--clone-label=x", "--clone-timeout=120000",
                           "--clone-pos=10,20"};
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

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
