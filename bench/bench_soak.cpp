// Soak: the real program shows a web-UI page that calls the bridge as fast as
// it can (store writes of 2 KB values, reads, listings, events for the game,
// and a hostile call with a repeated key) for a bounded time, with its
// resident memory sampled every second; the slope per minute after the
// warm-up is the figure. Two floors, each a bare QWebView program with no
// native code: on a page that only reloads itself (what the web engine alone
// keeps growing by), and on the bridge page itself with its calls answered by
// a script stand-in at the program's pace (what the engine's script heap and
// allocator do under that script work). The bridge page's slope must come
// down to them. The program on the reloading page shows what its own page
// changes keep.
// KELM_SOAK_SECONDS sets the time (default 120), KELM_SOAK_PROGRAM another
// build of the program to compare, KELM_SOAK_SCRIPT_CALLS the stand-in's
// calls per second (default 5,000, about the pace of the program on the
// bridge page).
#include "programrun.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

const char* const kBridgePage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>soak</title></head><body>
<script>
window.__zvResolve = function () {};
var n = 0, pad = new Array(2049).join('v');
function tick() {
  for (var i = 0; i < 100; i++, n++) {
    var key = 'k' + (n % 50);
    zvNative.invokeSync('store.set', JSON.stringify({ns: 'soak', key: key, value: pad + n}));
    zvNative.invokeSync('store.get', JSON.stringify({ns: 'soak', key: key}));
    zvNative.invokeSync('store.list', '{"ns":"soak"}');
    zvNative.invoke('e' + n, 'game.send', JSON.stringify({event: 'soak', data: {n: n}}));
    zvNative.invokeSync('store.get', '{"ns":"soak","key":{"x":"' + pad + '"},"key":"k1"}');
  }
  if (n % 1000 == 0) { var x = new XMLHttpRequest(); x.open('GET', '/soak/calls?n=' + n); x.send(); }
  setTimeout(tick, 0);
}
window.onload = tick;
</script></body></html>)HTML";

// Answers the bridge page's calls in script as the program does: the envelope
// as JSON text for a synchronous call, the answers of a turn as one batch of
// JSON text on a later turn, unpacked as the program's answer loop does.
const char* const kScriptStandIn = R"HTML(<script>
var zvNative = (function () {
  var store = {}, queued = [];
  function envelope(result) { return JSON.stringify({id: '', ok: true, result: result}); }
  function flush() {
    var a = JSON.parse(JSON.stringify(queued));
    queued = [];
    for (var i = 0; i < a.length; i += 2) window.__zvResolve({id: a[i], ok: true, result: a[i + 1]});
  }
  return {
    invokeSync: function (method, argsJson) {
      var args = JSON.parse(argsJson), key = typeof args.key === 'string' ? args.key : '';
      if (method === 'store.set') { store[key] = args.value; return envelope({saved: true}); }
      if (method === 'store.get') return envelope({value: key in store ? store[key] : null});
      return envelope(store);
    },
    invoke: function (id, method, argsJson) {
      JSON.parse(argsJson);
      if (!queued.length) setTimeout(flush, 0);
      queued.push(id, {sent: false});
    }
  };
})();
</script>)HTML";

// The bridge page with the stand-in in place of the program's `zvNative`,
// paced: answered in script, calls cost a fraction of the program's, and an
// unpaced page would load the engine several times as much. Empty when the
// page no longer has the line that schedules its next round.
QByteArray scriptPage()
{
    const int perSecond = qEnvironmentVariableIntValue("KELM_SOAK_SCRIPT_CALLS");
    // Five calls a round of the loop.
    const QByteArray rounds = QByteArray::number(qMax(1, (perSecond > 0 ? perSecond : 5000) / 5));
    const QByteArray next = "setTimeout(tick, 0);";
    QByteArray page(kBridgePage);
    if (!page.contains(next))
        return {};
    page.replace(next, "setTimeout(tick, Math.max(0, t0 + n * 1000 / " + rounds + " - Date.now()));");
    return page.replace("<body>",
                        QByteArray("<body>") + kScriptStandIn + "<script>var t0 = Date.now();</script>");
}

const char* const kReloadPage = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>soak</title></head><body>
<script>setTimeout(function () { location.reload(); }, 100);</script>
</body></html>)HTML";

int soakSeconds()
{
    const int s = qEnvironmentVariableIntValue("KELM_SOAK_SECONDS");
    return s > 0 ? s : 120;
}

// Least-squares slope of the samples, in MiB per minute.
double slopePerMinute(const std::vector<std::pair<double, double>>& samples)
{
    const double n = double(samples.size());
    double st = 0, sm = 0, stt = 0, stm = 0;
    for (const auto& [t, m] : samples) {
        st += t;
        sm += m;
        stt += t * t;
        stm += t * m;
    }
    const double d = n * stt - st * st;
    return d > 0 ? (n * stm - st * sm) / d * 60.0 : 0;
}

void soak(benchmark::State& state, const char* page, bool bare = false)
{
    kelmbench::LocalDeployment server;
    if (!server.ok || !server.backend.page(QStringLiteral("/clientui/kt/home.html"), page) ||
        !server.backend.page(QStringLiteral("/soak/calls"), "{}")) {
        state.SkipWithError("local backend did not start");
        return;
    }
    const int seconds = soakSeconds();
    for (auto _ : state) {
        QTemporaryDir home;
        QProcess p;
        QProcessEnvironment env = kelmbench::freshEnvironment(home);
        env.insert(QStringLiteral("KELM_DEPLOYMENT_FILE"), server.file);
        p.setProcessEnvironment(env);
        p.setStandardOutputFile(QProcess::nullDevice());
        p.setStandardErrorFile(QProcess::nullDevice());
        const QString program =
            bare ? QStringLiteral(KELM_BIN_DIR "/bench_bareweb")
                 : qEnvironmentVariable("KELM_SOAK_PROGRAM", QStringLiteral(KELM_BIN_DIR "/KelmTool"));
        p.start(program, bare ? QStringList{server.homeUrl()} : QStringList());
        if (!p.waitForStarted(30000)) {
            state.SkipWithError("the program did not start");
            return;
        }
        // The first fifth warms up (start, caches); the rest is the slope.
        std::vector<std::pair<double, double>> samples;
        double first = -1, last = -1;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < seconds * 1000 && p.state() == QProcess::Running) {
            QThread::msleep(1000);
            const double at = t.elapsed() / 1000.0;
            const double rss = kelmbench::residentMiB(p.processId());
            if (rss <= 0 || at < seconds / 5.0)
                continue;
            samples.emplace_back(at, rss);
            if (first < 0)
                first = rss;
            last = rss;
        }
        const bool ran = p.state() == QProcess::Running;
        p.kill();
        p.waitForFinished(30000);
        if (!ran || samples.size() < 3) {
            state.SkipWithError("the program ended during the soak");
            return;
        }
        state.counters["slope_MiB_per_min"] = slopePerMinute(samples);
        state.counters["rss_after_warmup_MiB"] = first;
        state.counters["rss_end_MiB"] = last;
        state.counters["page_calls"] =
            double(server.backend.httpRequests(QStringLiteral("/soak/calls")).size()) * 5000.0;
    }
}

} // namespace

// The floor: a bare QWebView program on a page that only reloads.
static void BM_SoakReloadingPage_Floor(benchmark::State& state)
{
    soak(state, kReloadPage, true);
    state.SetLabel(
        "floor of BM_SoakBridgePage and BM_SoakReloadingPage: bench_bareweb, a bare QWebView program");
}
BENCHMARK(BM_SoakReloadingPage_Floor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

static void BM_SoakReloadingPage(benchmark::State& state)
{
    soak(state, kReloadPage);
    state.SetLabel("floor: BM_SoakReloadingPage_Floor, a bare QWebView program on the same page");
}
BENCHMARK(BM_SoakReloadingPage)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The second floor: a bare QWebView program doing the bridge page's script work.
static void BM_SoakScriptPage_Floor(benchmark::State& state)
{
    const QByteArray page = scriptPage();
    if (page.isEmpty()) {
        state.SkipWithError("the bridge page no longer schedules its rounds as the stand-in expects");
        return;
    }
    soak(state, page.constData(), true);
    state.SetLabel("floor of BM_SoakBridgePage's script work: bench_bareweb on the bridge page, its calls "
                   "answered by a script stand-in");
}
BENCHMARK(BM_SoakScriptPage_Floor)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

static void BM_SoakBridgePage(benchmark::State& state)
{
    soak(state, kBridgePage);
    state.SetLabel("floors: BM_SoakReloadingPage_Floor, a bare QWebView program on a page that reloads "
                   "itself; BM_SoakScriptPage_Floor, the same program doing this page's script work");
}
BENCHMARK(BM_SoakBridgePage)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
