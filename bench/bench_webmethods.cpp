// Cost that a web-UI method adds to a bridge call: store.get from page script,
// against a method that does nothing, both through the same page bridge and
// router in the same run.
#include "bridge/bridgerouter.h"
#include "bridge/nativebridge.h"
#include "core/deployment.h"
#include "core/keyvaluestore.h"
#include "features/webmethods.h"
#include "qtbench.h"

#include <QApplication>
#include <QWebFrame>
#include <QWebPage>

#include <benchmark/benchmark.h>

namespace {

const QString kOrigin = QStringLiteral("https://ui.kelm.test");

struct PageFixture
{
    QWebPage page;
    kelm::KeyValueStore store;
    kelm::BridgeRouter router;
    kelm::NativeBridge bridge{&router};

    PageFixture()
    {
        // Read-only: the run writes nothing into the user's data folder.
        store.setReadOnly(true);
        store.setValue(QStringLiteral("ui"), QStringLiteral("theme"), QStringLiteral("dark"));
        kelm::WebMethodDeps deps;
        deps.store = &store;
        kelm::registerWebMethods(router, deps, nullptr, nullptr, nullptr);
        kelm::addWebMethod(router, QStringLiteral("noop"), kelm::bridge::kFlagSync,
                           [](const QJsonObject&, const std::shared_ptr<kelm::bridge::Responder>& r) {
                               r->ok(QJsonObject());
                           });
        bridge.attachFrame(page.mainFrame());
        page.mainFrame()->setHtml(QStringLiteral("<html></html>"), QUrl(kOrigin + "/clientui/kt/home.html"));
    }
};

void run(benchmark::State& state, const QString& script)
{
    PageFixture f;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.page.mainFrame()->evaluateJavaScript(script));
    state.SetItemsProcessed(state.iterations());
}

void BM_PageStoreGet(benchmark::State& state)
{
    run(state, QStringLiteral("zvNative.invokeSync('store.get', '{\"ns\":\"ui\",\"key\":\"theme\"}')"));
}
BENCHMARK(BM_PageStoreGet);

void BM_PageNoop(benchmark::State& state)
{
    run(state, QStringLiteral("zvNative.invokeSync('noop', '{\"ns\":\"ui\",\"key\":\"theme\"}')"));
}
BENCHMARK(BM_PageNoop);

} // namespace

int main(int argc, char** argv)
{
    return kelmbench::runWithQt(argc, argv, [] {
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", kOrigin}}));
    });
}
