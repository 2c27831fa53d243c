// Cost of a web-UI method called from page script: store.get, and a method
// that does nothing through the same page bridge and router, against a bare
// published object's slot reading a plain hash, in the same run.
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

// The floor: what a plain program publishes to its page for its settings.
class BareSettings : public QObject
{
    Q_OBJECT
public:
    QHash<QString, QString> values{{QStringLiteral("ui/theme"), QStringLiteral("dark")}};
public slots:
    QString get(const QString& ns, const QString& key) const
    {
        return values.value(ns + QLatin1Char('/') + key);
    }
};

struct PageFixture
{
    QWebPage page;
    kelm::KeyValueStore store;
    kelm::BridgeRouter router;
    kelm::NativeBridge bridge{&router};
    BareSettings bare;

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
        QObject::connect(page.mainFrame(), &QWebFrame::javaScriptWindowObjectCleared,
                         [this] { page.mainFrame()->addToJavaScriptWindowObject("bare", &bare); });
        page.mainFrame()->setHtml(QStringLiteral("<html></html>"), QUrl(kOrigin + "/clientui/kt/home.html"));
    }
};

const char kFloor[] = "floor: BM_PageBareObjectGet, a bare published object's slot reading a hash";

void run(benchmark::State& state, const QString& script, const char* label)
{
    PageFixture f;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.page.mainFrame()->evaluateJavaScript(script));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(label);
}

void BM_PageStoreGet(benchmark::State& state)
{
    run(state, QStringLiteral("zvNative.invokeSync('store.get', '{\"ns\":\"ui\",\"key\":\"theme\"}')"),
        kFloor);
}
BENCHMARK(BM_PageStoreGet);

void BM_PageNoop(benchmark::State& state)
{
    run(state, QStringLiteral("zvNative.invokeSync('noop', '{\"ns\":\"ui\",\"key\":\"theme\"}')"), kFloor);
}
BENCHMARK(BM_PageNoop);

void BM_PageBareObjectGet(benchmark::State& state)
{
    run(state, QStringLiteral("bare.get('ui', 'theme')"), "floor of BM_PageStoreGet and BM_PageNoop");
}
BENCHMARK(BM_PageBareObjectGet);

} // namespace

int main(int argc, char** argv)
{
    return kelmbench::runWithQt(argc, argv, [] {
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", kOrigin}}));
    });
}

#include "bench_webmethods.moc"
