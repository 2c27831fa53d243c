#include "../tests/support/localbackend.h"
#include "core/deployment.h"
#include "core/deviceinfo.h"
#include "core/sealing.h"
#include "net/apiclient.h"
#include "net/networkclient.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>

#include <benchmark/benchmark.h>

namespace {

void useTestConstants()
{
    QJsonObject d;
    d.insert(kelm::DeploymentSettings::ApiRequestSignConst1, QStringLiteral("BenchRequestConst"));
    d.insert(kelm::DeploymentSettings::ApiRequestSignConst2, QStringLiteral("BenchReq2"));
    d.insert(kelm::DeploymentSettings::ApiReplySignConst1, QStringLiteral("BenchRep1"));
    d.insert(kelm::DeploymentSettings::ApiReplySignConst2, QStringLiteral("BRep2"));
    kelm::setDeployment(kelm::DeploymentSettings(d));
}

kelmtest::LocalBackend& backend()
{
    static kelmtest::LocalBackend b;
    static bool started = [] {
        kelmtest::LocalBackend::Options o;
        o.requestConst1 = "BenchRequestConst";
        o.requestConst2 = "BenchReq2";
        o.replyConst1 = "BenchRep1";
        o.replyConst2 = "BRep2";
        const bool ok = b.start(o);
        b.trustCa();
        return ok;
    }();
    (void)started;
    return b;
}

const QJsonObject kBody{{"user", "someone"}, {"server", 12}, {"items", QJsonArray{1, 2, 3, 4}}};

} // namespace

// Sealing one request: two random strings, one AES and one RSA operation with
// a fresh parse of the key.
static void BM_SealRequest(benchmark::State& state)
{
    useTestConstants();
    const QByteArray pem = backend().publicKeyPem();
    for (auto _ : state)
        benchmark::DoNotOptimize(kelm::crypto::sealRequest(pem, kBody));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealRequest);

// One sealed call against the local backend over HTTPS on loopback: seal,
// post (a new connection each time: "Connection: close"), the backend opens,
// signs and answers, the client opens and verifies.
static void BM_SealedCallRoundTrip(benchmark::State& state)
{
    useTestConstants();
    kelmtest::LocalBackend& b = backend();
    QNetworkAccessManager nam;
    kelm::NetworkClient http(&nam);
    const kelm::DeviceInfo device{"bench-machine", "00:11:22:33:44:55", "bench"};
    kelm::ApiClient api(&http, b.publicKeyPem(), b.baseUrl(), &device);
    int failures = 0;
    for (auto _ : state) {
        QEventLoop loop;
        api.call(QStringLiteral("/api/v5/bench"), kBody, true, [&](bool ok, QJsonObject, QString) {
            failures += ok ? 0 : 1;
            loop.quit();
        });
        loop.exec();
    }
    state.counters["failures"] = failures;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealedCallRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString&) {}); // keep the table readable
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    backend().stop();
    return 0;
}
