// The game view's costs against bare Qt doing the same work from the same
// local server: start to the first web-UI page shown (the reveal), and the
// loader swap's cached proxy reply against a plain network fetch.
#include "../tests/support/localbackend.h"
#include "core/crypto.h"
#include "core/deployment.h"
#include "game/gamehost.h"
#include "game/guardedwebview.h"
#include "game/mainwindow.h"
#include "game/startupcoordinator.h"
#include "game/swfinjector.h"
#include "net/platformnetworkmanager.h"
#include "net/resourcemanager.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStackedWidget>
#include <QTimer>
#include <QWebView>

#include <benchmark/benchmark.h>

namespace {

kelmtest::LocalBackend* backend = nullptr;

const QByteArray kProxy = "FWS\x0a" + QByteArray(48 * 1024, 'p');

bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return done();
}

// From the start-up coordinator's begin to the web view shown in the window.
void BM_RevealFirstPage(benchmark::State& state)
{
    for (auto _ : state) {
        kelm::GameHost host(nullptr, false);
        kelm::MainWindow window(&host);
        kelm::StartupCoordinator::Navigation nav;
        nav.navigate = [&host](const QString& page, const QString& query, bool) {
            host.navigate(kelm::GameHost::uiPageUrl(page, query));
        };
        kelm::StartupCoordinator startup(nav, &window, &host, nullptr, nullptr, nullptr);
        QObject::connect(&host, &kelm::GameHost::gameLoaded, &startup,
                         &kelm::StartupCoordinator::onScreenLoaded);
        startup.begin(10000);
        if (!waitFor([&] { return window.pages()->currentWidget() == host.view(); }))
            state.SkipWithError("no reveal");
    }
    state.SetLabel("floor: BM_BareWebViewLoad, a bare QWebView loading the same page");
}
BENCHMARK(BM_RevealFirstPage)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: a bare QWebView loading the same page.
void BM_BareWebViewLoad(benchmark::State& state)
{
    for (auto _ : state) {
        QWebView view;
        bool done = false;
        QObject::connect(&view, &QWebView::loadFinished, [&done](bool) { done = true; });
        view.load(QUrl(kelm::GameHost::uiPageUrl("home.html", QString())));
        if (!waitFor([&] { return done; }))
            state.SkipWithError("no load");
    }
    state.SetLabel("floor of BM_RevealFirstPage");
}
BENCHMARK(BM_BareWebViewLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

QByteArray fetch(QNetworkAccessManager& nam, const QUrl& url)
{
    QNetworkReply* reply = nam.get(QNetworkRequest(url));
    waitFor([reply] { return reply->isFinished(); });
    const QByteArray body = reply->readAll();
    delete reply;
    return body;
}

// The swapped loader: one file read and MD5, then the cached proxy from memory.
void BM_LoaderSwapCachedProxy(benchmark::State& state)
{
    QNetworkAccessManager plain;
    kelm::ResourceManager resources(&plain);
    kelm::GameHost host(&resources, false);
    // Another host than the web-UI origin: the swap serves the portal's hosts only.
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/game/Loading.swf").arg(backend->port()));
    for (auto _ : state) {
        host.swfInjector()->clearRound();
        if (fetch(*host.networkManager(), url).size() != kProxy.size())
            state.SkipWithError("no proxy");
    }
    state.SetBytesProcessed(state.iterations() * kProxy.size());
    state.SetLabel("floor: BM_PlainFetchSameBytes, a bare manager fetching the same bytes");
}
BENCHMARK(BM_LoaderSwapCachedProxy)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Baseline: the same bytes fetched from the local server by a plain manager.
void BM_PlainFetchSameBytes(benchmark::State& state)
{
    QNetworkAccessManager plain;
    const QUrl url(backend->httpBaseUrl() + "/bench/proxy.swf");
    for (auto _ : state) {
        if (fetch(plain, url).size() != kProxy.size())
            state.SkipWithError("no bytes");
    }
    state.SetBytesProcessed(state.iterations() * kProxy.size());
    state.SetLabel("floor of BM_LoaderSwapCachedProxy");
}
BENCHMARK(BM_PlainFetchSameBytes)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KelmVolloBench"));
    kelmtest::LocalBackend server;
    if (!server.start())
        return 1;
    backend = &server;
    // Plain HTTP on both sides, so neither pays for TLS the other does not.
    kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", server.httpBaseUrl()}}));
    server.page("/clientui/kt/home.html", "<!DOCTYPE html><html><head><title>home</title></head>"
                                          "<body><h1>KelmTool</h1><p>home</p></body></html>");
    server.routeBytes("GET", "/bench/proxy.swf", kProxy);
    QFile proxy(kelm::ResourceManager::resourcePath("proxyv3.bin"));
    if (!proxy.open(QIODevice::WriteOnly))
        return 1;
    proxy.write(QByteArray::fromBase64(kelm::crypto::aesCbcEncrypt(
        kProxy, kelm::DeploymentSettings::ProxyKeyDefault, kelm::DeploymentSettings::ProxyIvDefault)));
    proxy.close();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    QFile::remove(proxy.fileName());
    return 0;
}
