// Cost of a bridge call: router dispatch alone, and a page -> native -> page
// round trip in a real WebKit page against a bare published-object call.
#include "bridge/bridgerouter.h"
#include "bridge/nativebridge.h"
#include "core/deployment.h"
#include "qtbench.h"

#include <QApplication>
#include <QWebFrame>
#include <QWebPage>

#include <benchmark/benchmark.h>

namespace {

const QString kOrigin = QStringLiteral("https://ui.kelm.test");

kelm::bridge::MethodSpec noopMethod()
{
    kelm::bridge::MethodSpec spec;
    spec.name = QStringLiteral("noop");
    spec.flags = kelm::bridge::kFlagSync;
    spec.handler = [](const QJsonObject&, const std::shared_ptr<kelm::bridge::Responder>& r) {
        r->ok(QJsonValue());
    };
    return spec;
}

// The baseline: a published object whose slots do nothing.
class BareObject : public QObject
{
    Q_OBJECT
public:
    int calls = 0;
public slots:
    void ping(const QString&, const QString&, const QString&) {}
    QJsonValue call(const QString&, const QJsonObject&)
    {
        ++calls;
        return QJsonValue();
    }
};

struct PageFixture
{
    QWebPage page;
    kelm::BridgeRouter router;
    kelm::NativeBridge bridge{&router};
    BareObject bare;

    PageFixture()
    {
        router.registerMethod(noopMethod());
        bridge.attachFrame(page.mainFrame());
        QObject::connect(page.mainFrame(), &QWebFrame::javaScriptWindowObjectCleared,
                         [this] { page.mainFrame()->addToJavaScriptWindowObject("bare", &bare); });
        page.mainFrame()->setHtml(
            QStringLiteral("<html><script>window.n = 0;"
                           "window.__zvResolve = function (e) { n++; }; window.c = 0;</script></html>"),
            QUrl(kOrigin + "/clientui/kt/home.html"));
    }
    QVariant js(const QString& s) { return page.mainFrame()->evaluateJavaScript(s); }
};

void BM_RouterDispatchAsyncNoop(benchmark::State& state)
{
    kelm::BridgeRouter router;
    router.registerMethod(noopMethod());
    int resolved = 0;
    QObject::connect(&router, &kelm::BridgeRouter::answered,
                     [&](const QVector<kelm::bridge::Reply>& replies) { resolved += replies.size(); });
    const QString id = QStringLiteral("1");
    const QString name = QStringLiteral("noop");
    for (auto _ : state) {
        router.dispatch(id, name, QJsonObject());
        QCoreApplication::sendPostedEvents();
    }
    if (resolved != int(state.iterations()))
        state.SkipWithError("answers lost");
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("floor: BM_QueuedInvokeMethod, Qt's queued call of a slot by name");
}
BENCHMARK(BM_RouterDispatchAsyncNoop);

void BM_RouterDispatchSyncNoop(benchmark::State& state)
{
    kelm::BridgeRouter router;
    router.registerMethod(noopMethod());
    const QString name = QStringLiteral("noop");
    for (auto _ : state)
        benchmark::DoNotOptimize(router.dispatchSync(name, QJsonObject()));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("floor: BM_DirectInvokeMethod, Qt's direct call of a slot by name");
}
BENCHMARK(BM_RouterDispatchSyncNoop);

// Floors of the router: what Qt offers for calling a method by its name,
// queued to the next turn and direct.
void BM_QueuedInvokeMethod(benchmark::State& state)
{
    BareObject bare;
    const QString id = QStringLiteral("1");
    const QJsonObject params;
    for (auto _ : state) {
        QMetaObject::invokeMethod(&bare, "call", Qt::QueuedConnection, Q_ARG(QString, id),
                                  Q_ARG(QJsonObject, params));
        QCoreApplication::sendPostedEvents();
    }
    if (bare.calls != int(state.iterations()))
        state.SkipWithError("calls lost");
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("floor of BM_RouterDispatchAsyncNoop");
}
BENCHMARK(BM_QueuedInvokeMethod);

void BM_DirectInvokeMethod(benchmark::State& state)
{
    BareObject bare;
    const QString id = QStringLiteral("1");
    const QJsonObject params;
    for (auto _ : state) {
        QJsonValue result;
        QMetaObject::invokeMethod(&bare, "call", Qt::DirectConnection, Q_RETURN_ARG(QJsonValue, result),
                                  Q_ARG(QString, id), Q_ARG(QJsonObject, params));
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("floor of BM_RouterDispatchSyncNoop");
}
BENCHMARK(BM_DirectInvokeMethod);

// Script calls invoke, the answer comes back through __zvResolve on the next turn.
void BM_PageRoundTrip(benchmark::State& state)
{
    PageFixture f;
    const QString call = QStringLiteral("zvNative.invoke('1', 'noop', '{}')");
    for (auto _ : state) {
        f.js(call);
        QCoreApplication::sendPostedEvents();
    }
    if (f.js("n").toInt() != int(state.iterations()))
        state.SkipWithError("answers lost");
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("floor: BM_PageBareObjectCall, a bare published object's slot");
}
BENCHMARK(BM_PageRoundTrip);

// One script evaluation per iteration.
void runScript(benchmark::State& state, const QString& script, const char* label)
{
    PageFixture f;
    for (auto _ : state)
        f.js(script);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(label);
}

void BM_PageInvokeSync(benchmark::State& state)
{
    runScript(state, QStringLiteral("zvNative.invokeSync('noop', '{}')"),
              "floor: BM_PageBareObjectCall, a bare published object's slot");
}
BENCHMARK(BM_PageInvokeSync);

// Part of the round trip: the answer handed to the page.
void BM_PageDeliverReply(benchmark::State& state)
{
    PageFixture f;
    const QJsonObject envelope{{"id", "1"}, {"ok", true}, {"result", QJsonValue()}};
    for (auto _ : state)
        f.bridge.deliverReply(envelope);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("floor: BM_PageEvaluateReply, the same call evaluated as ready text");
}
BENCHMARK(BM_PageDeliverReply);

// Floor of handing an answer over: the same script text, built once,
// evaluated in the page.
void BM_PageEvaluateReply(benchmark::State& state)
{
    runScript(state,
              QStringLiteral(
                  "window.__zvResolve && window.__zvResolve({\"id\":\"1\",\"ok\":true,\"result\":null});"),
              "floor of BM_PageDeliverReply");
}
BENCHMARK(BM_PageEvaluateReply);

// Baseline: one script call of a bare published object's slot.
void BM_PageBareObjectCall(benchmark::State& state)
{
    runScript(state, QStringLiteral("bare.ping('1', 'noop', '{}')"),
              "floor of BM_PageRoundTrip and BM_PageInvokeSync");
}
BENCHMARK(BM_PageBareObjectCall);

// A burst: the page makes `call` for each i in one script turn; with
// `answered`, the iteration ends when the next turn has handed the page every
// answer. The page's count is read once at the end, so that reading it is no
// part of the cost.
void runBurst(benchmark::State& state, const QString& call, bool answered, const char* label)
{
    PageFixture f;
    const int n = int(state.range(0));
    const QString burst = QStringLiteral("for (var i = 0; i < %1; ++i) %2;").arg(n).arg(call);
    for (auto _ : state) {
        f.js(burst);
        if (answered)
            QCoreApplication::sendPostedEvents();
    }
    if (answered && f.js("n").toLongLong() != qint64(state.iterations()) * n)
        state.SkipWithError("answers lost");
    state.SetItemsProcessed(state.iterations() * n);
    state.SetLabel(label);
}

// Many calls in flight: the answers come back after the whole burst. CPU per
// call must stay flat in the burst size. Every call has a new id, as a page's
// calls do, so that no burst's answers are the same script text as the last's.
void BM_PageCallsInFlight(benchmark::State& state)
{
    runBurst(state, QStringLiteral("zvNative.invoke('' + c++, 'noop', '{}')"), true,
             "floor: BM_PageBareBurst, a bare published object called the same number of times");
}
BENCHMARK(BM_PageCallsInFlight)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// Floor of the burst: a bare published object's slot called as often, no answers.
void BM_PageBareBurst(benchmark::State& state)
{
    runBurst(state, QStringLiteral("bare.ping('' + c++, 'noop', '{}')"), false,
             "floor of BM_PageCallsInFlight");
}
BENCHMARK(BM_PageBareBurst)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    return kelmbench::runWithQt(argc, argv, [] {
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", kOrigin}}));
    });
}

#include "bench_bridge.moc"
