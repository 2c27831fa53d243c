// Start-up: from exec to the first window shown, KelmTool against a bare
// QWebView program. A generic plugin loaded into both through the
// environment reports the first exposed window and ends the process.
// Then what users feel: from exec to the web-UI home page shown, and the
// memory held with the game page loaded after 10 s idle, both programs
// loading the same pages from the same local server in the same run.
#include "core/cloneargs.h"
#include "platform/namedmutex.h"
#include "programrun.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QUrlQuery>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

// One start of the program in a fresh home; false when it shows no window.
bool startToFirstWindow(benchmark::State& state, const QString& program)
{
    state.PauseTiming();
    QTemporaryDir home;
    QProcessEnvironment env = kelmbench::freshEnvironment(home);
    env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(KELM_BENCH_PLUGIN_DIR));
    env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("kelmfirstshow"));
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
    state.SetLabel(program.endsWith(QLatin1String("bench_bareweb"))
                       ? "floor of BM_KelmToolToFirstWindow"
                       : "floor: BM_BareWebViewToFirstWindow, a bare QWebView program");
}

// The same pages for both programs: the home page reports itself shown, then
// goes into the game page (through the program's bridge where there is one),
// which reports itself loaded.
const char* const kHomePage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>home</title></head><body><h1>Home</h1>
<script>
window.onload = function(){
  var x = new XMLHttpRequest();
  x.onloadend = function(){
    var play = 'http://127.0.0.1:' + location.port + '/bench/play.html';
    if (window.zvNative) zvNative.invoke('g1', 'game.enter', JSON.stringify({url: play}));
    else location.href = play;
  };
  x.open('GET', '/bench/shown');
  x.send();
};
</script></body></html>)HTML";

const char* const kPlayPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>game</title></head><body>
<embed src="game/Loading.swf" type="application/x-shockwave-flash" width="1000" height="600">
<script>window.onload = function(){ var x = new XMLHttpRequest(); x.open('GET', '/bench/gameloaded'); x.send(); };</script>
</body></html>)HTML";

// The local deployment serving both programs the pages above.
struct Server : kelmbench::LocalDeployment
{
    Server()
    {
        ok = ok && backend.page(QStringLiteral("/clientui/kt/home.html"), kHomePage) &&
             backend.page(QStringLiteral("/bench/play.html"), kPlayPage) &&
             backend.page(QStringLiteral("/bench/shown"), "{}") &&
             backend.page(QStringLiteral("/bench/gameloaded"), "{}");
    }

    // Seconds since the epoch at which the backend saw the path after `since`.
    double seenAt(const QString& path, double since, int timeoutMs = 60000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            for (const QJsonObject& r : backend.httpRequests(path)) {
                const double at = r.value(QStringLiteral("t")).toDouble();
                if (at >= since)
                    return at;
            }
            QThread::msleep(20);
        }
        return -1;
    }
};

Server* server()
{
    static Server* s = new Server;
    return s->ok ? s : nullptr;
}

struct Run
{
    // Milliseconds from exec.
    double mainMs = -1, shownMs = -1, paintMs = -1, homeMs = -1;
    double idleRssMiB = -1;
};

// The plugin's "<event> <epoch µs>" lines, as milliseconds after `started`.
void readTimeline(QProcess& p, double started, Run* r)
{
    QElapsedTimer t;
    t.start();
    QByteArray out;
    while (t.elapsed() < 5000 &&
           !(out.contains("shown ") && out.contains("paint ") && out.contains("main "))) {
        p.waitForReadyRead(100);
        out += p.readAllStandardOutput();
    }
    for (const QByteArray& line : out.split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() != 2)
            continue;
        const double ms = (f[1].toDouble() / 1e6 - started) * 1000.0;
        if (f[0] == "main")
            r->mainMs = ms;
        else if (f[0] == "shown")
            r->shownMs = ms;
        else if (f[0] == "paint")
            r->paintMs = ms;
    }
}

// One start of a program: its start-up timeline to the home page shown and,
// when asked, its resident memory 10 s after the game page loaded.
Run startToHome(const QString& program, const QStringList& args, bool memory)
{
    Run r;
    Server* s = server();
    if (!s)
        return r;
    QTemporaryDir home;
    QProcessEnvironment env = kelmbench::freshEnvironment(home);
    env.insert(QStringLiteral("KELM_DEPLOYMENT_FILE"), s->file);
    env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(KELM_BENCH_PLUGIN_DIR));
    env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("kelmfirstshow"));
    env.insert(QStringLiteral("LD_PRELOAD"),
               QStringLiteral(KELM_BENCH_PLUGIN_DIR "/generic/libkelmfirstshow.so"));
    env.insert(QStringLiteral("KELM_FIRSTSHOW_TIMELINE"), QStringLiteral("1"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.setStandardErrorFile(QProcess::nullDevice());
    const double started = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    p.start(program, args);
    if (p.waitForStarted(30000)) {
        const double shown = s->seenAt(QStringLiteral("/bench/shown"), started);
        if (shown > 0)
            r.homeMs = (shown - started) * 1000.0;
        readTimeline(p, started, &r);
        if (memory && shown > 0 && s->seenAt(QStringLiteral("/bench/gameloaded"), started) > 0) {
            QThread::sleep(10);
            r.idleRssMiB = kelmbench::residentMiB(p.processId());
        }
    }
    p.kill();
    p.waitForFinished(30000);
    return r;
}

// Each figure of every run; medians, as one run slowed by the shared machine
// must not move the result.
struct Runs
{
    std::vector<double> main, shown, paint, home, rss;
    void add(const Run& r)
    {
        main.push_back(r.mainMs);
        shown.push_back(r.shownMs);
        paint.push_back(r.paintMs);
        home.push_back(r.homeMs);
        rss.push_back(r.idleRssMiB);
    }
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void compareWithBareWebView(benchmark::State& state, bool memory)
{
    const QString kelm = QStringLiteral(KELM_BIN_DIR "/KelmTool");
    const QString bare = QStringLiteral(KELM_BIN_DIR "/bench_bareweb");
    Server* s = server();
    if (!s) {
        state.SkipWithError("local backend did not start");
        return;
    }
    Runs k, b;
    int failures = 0;
    for (auto _ : state) {
        const Run kr = startToHome(kelm, {}, memory);
        const Run br = startToHome(bare, {s->homeUrl()}, memory);
        const bool ok = memory ? kr.idleRssMiB > 0 && br.idleRssMiB > 0 : kr.homeMs > 0 && br.homeMs > 0;
        if (!ok) {
            ++failures;
            state.SetIterationTime(0);
            continue;
        }
        k.add(kr);
        b.add(br);
        state.SetIterationTime(memory ? 0 : kr.homeMs / 1000.0);
    }
    if (!k.home.empty()) {
        if (memory) {
            const double kRss = median(k.rss), bRss = median(b.rss);
            state.counters["KelmTool_MiB"] = kRss;
            state.counters["bare_MiB"] = bRss;
            state.counters["ratio"] = bRss > 0 ? kRss / bRss : 0;
            // The crash reporter keeps a resident reserve that the bare program
            // has no use for; the ratio without it shows what the rest costs.
            state.counters["ratio_without_ballast"] = bRss > 0 ? (kRss - 24.0) / bRss : 0;
        } else {
            // The timeline, medians in ms from exec: loader done (main), window
            // shown, first paint, home page shown.
            state.counters["K_main"] = median(k.main);
            state.counters["K_shown"] = median(k.shown);
            state.counters["K_paint"] = median(k.paint);
            state.counters["K_home"] = median(k.home);
            state.counters["bare_main"] = median(b.main);
            state.counters["bare_shown"] = median(b.shown);
            state.counters["bare_paint"] = median(b.paint);
            state.counters["bare_home"] = median(b.home);
            const double bHome = median(b.home);
            state.counters["ratio"] = bHome > 0 ? median(k.home) / bHome : 0;
        }
    }
    state.counters["failures"] = failures;
    state.SetLabel(
        "floor: bench_bareweb, a bare QWebView program loading the same page from the same server");
}

} // namespace

// Start to the web-UI home page shown: KelmTool (splash, services, then the
// page) against a bare QWebView loading the same page; time is KelmTool's.
static void BM_StartToHomePageShown(benchmark::State& state)
{
    compareWithBareWebView(state, false);
}
BENCHMARK(BM_StartToHomePageShown)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

// Resident memory 10 s after the game page loaded, KelmTool against the bare
// QWebView program on the same pages.
static void BM_IdleMemoryWithGamePage(benchmark::State& state)
{
    compareWithBareWebView(state, true);
}
BENCHMARK(BM_IdleMemoryWithGamePage)->UseManualTime()->Iterations(2);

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
    state.SetLabel("floor: BM_QCommandLineParserCloneArgs, Qt's parser on the same line");
}
BENCHMARK(BM_ParseCloneArgs);

// The floor: Qt's own parser on the same line, the same values read out.
static void BM_QCommandLineParserCloneArgs(benchmark::State& state)
{
    const QStringList args{"KelmTool",         "--clone-worker",  "--clone-user= SomeUser ",
                           "--clone-svid=12",  "--clone-label=x", "--clone-timeout=120000",
                           "--clone-pos=10,20"};
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("clone-worker"), QString()});
    for (const char* name : {"clone-user", "clone-svid", "clone-label", "clone-timeout", "clone-pos"})
        parser.addOption({QString::fromLatin1(name), QString(), QStringLiteral("v")});
    for (auto _ : state) {
        if (!parser.parse(args) || !parser.isSet(QStringLiteral("clone-worker")))
            state.SkipWithError("not parsed");
        benchmark::DoNotOptimize(parser.value(QStringLiteral("clone-user")).trimmed().toLower());
        benchmark::DoNotOptimize(parser.value(QStringLiteral("clone-svid")).trimmed());
        benchmark::DoNotOptimize(parser.value(QStringLiteral("clone-label")).trimmed());
        benchmark::DoNotOptimize(parser.value(QStringLiteral("clone-timeout")).toInt());
        benchmark::DoNotOptimize(parser.value(QStringLiteral("clone-pos")).split(QLatin1Char(',')));
    }
    state.SetLabel("floor of BM_ParseCloneArgs");
}
BENCHMARK(BM_QCommandLineParserCloneArgs);

// The "does it exist" check the updater launch and tray notices make.
static void BM_NamedMutexExists(benchmark::State& state)
{
    auto held = kelm::platform::NamedMutex::create(QStringLiteral("KelmTool_BenchHeld"));
    for (auto _ : state)
        benchmark::DoNotOptimize(kelm::platform::NamedMutex::exists(QStringLiteral("KelmTool_BenchHeld")));
    state.SetLabel("floor: BM_FlockProbe, one non-blocking flock probe of a held file");
}
BENCHMARK(BM_NamedMutexExists);

// The floor of the check: open a file another handle holds shared, try its
// exclusive lock without waiting, close.
static void BM_FlockProbe(benchmark::State& state)
{
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("held.lock")));
    const int held = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (held < 0 || ::flock(held, LOCK_SH) != 0) {
        state.SkipWithError("no lock");
        return;
    }
    for (auto _ : state) {
        const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
        const bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        if (!busy)
            state.SkipWithError("not held");
    }
    ::close(held);
    state.SetLabel("floor of BM_NamedMutexExists");
}
BENCHMARK(BM_FlockProbe);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
