// A call from the movie through gameApp to a no-op game method and back into
// the movie, against a bare published object's slot called from the same page;
// and the same call of the ActiveX road: a FlashCall of the fake control
// through the game session and the channel's gate, answered through
// CallFunction.
#include "../tests/support/flashpluginstandin.h"
#include "../tests/support/moviestandin.h"
#include "bridge/bridgerouter.h"
#include "bridge/gamechannel.h"
#include "core/deployment.h"
#include "qtbench.h"
#ifdef KELM_BENCH_FAKE_CONTROL
#include "game/tarnaxgamesession.h"
#include "game/tarnaxwidget.h"
#include "win32/fakeflash.h"
#include "win32/privateprogram.h"
#include "win32/tarnaxprogram.h"
#endif

#include <QApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QWebFrame>
#include <QWebPage>

#include <benchmark/benchmark.h>

namespace {

// Its slot has the same three-string shape as the bridge call and does nothing. It serves as the
// baseline for a call from the page into native code.
class BareObject : public QObject
{
    Q_OBJECT
public slots:
    void ping(const QString&, const QString&, const QString&) {}
};

// Loads a page whose embed is served by FlashPluginStandIn. movie is set by the movie-maker lambda
// when the plugin creates the movie, and stays null if it never does.
struct Fixture
{
    QWebPage page;
    QNetworkAccessManager nam;
    kelm::GameChannel channel{nullptr};
    BareObject bare;
    kelmtest::MovieStandIn* movie = nullptr;

    Fixture()
    {
        // The handler answers ok with an empty object. It is registered on the channel's router so
        // that the page's "noop" calls find it.
        kelm::bridge::MethodSpec noop;
        noop.name = QStringLiteral("noop");
        noop.handler = [](const QJsonObject&, const std::shared_ptr<kelm::bridge::Responder>& r) {
            r->ok(QJsonObject());
        };
        channel.router()->registerMethod(noop);
        page.setNetworkAccessManager(&nam);
        page.settings()->setAttribute(QWebSettings::PluginsEnabled, true);
        auto* plugin = new kelmtest::FlashPluginStandIn(&nam, &page);
        plugin->setMovieMaker([this] { return movie = new kelmtest::MovieStandIn; });
        page.setPluginFactory(plugin);
        page.setViewportSize(QSize(400, 300));
        page.mainFrame()->setHtml(
            QStringLiteral("<html><body><embed src='data:,movie' width='200' height='100'"
                           " type='application/x-shockwave-flash'></body></html>"),
            QUrl(QStringLiteral("http://game.kelm.test/play.html")));
        // Pumps events in 10 ms slices for up to 5000 ms while the page loads and the plugin makes
        // the movie.
        QElapsedTimer t;
        t.start();
        while (!movie && t.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        channel.bindFrame(page.mainFrame());
        page.mainFrame()->addToJavaScriptWindowObject(QStringLiteral("bare"), &bare);
    }
};

// Each iteration evaluates _zv_invoke, then spins the event loop until the movie has n answers. n
// counts the calls made so far, so each iteration waits for exactly its own answer. For example,
// the third iteration waits until resolved.size() reaches 3.
void BM_MovieCallThroughGameApp(benchmark::State& state)
{
    Fixture f;
    if (!f.movie) {
        state.SkipWithError("no movie");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        f.page.mainFrame()->evaluateJavaScript(QStringLiteral("_zv_invoke('1','noop','{}')"));
        ++n;
        while (f.movie->resolved.size() < n)
            QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("floor: BM_BareObjectCall, a bare published object's slot from the same page");
}
BENCHMARK(BM_MovieCallThroughGameApp)->Unit(benchmark::kMicrosecond);

// The slot runs inside evaluateJavaScript, so no events are processed and the movie is not
// checked.
void BM_BareObjectCall(benchmark::State& state)
{
    Fixture f;
    for (auto _ : state)
        f.page.mainFrame()->evaluateJavaScript(QStringLiteral("bare.ping('1','noop','{}')"));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("floor of BM_MovieCallThroughGameApp");
}
BENCHMARK(BM_BareObjectCall)->Unit(benchmark::kMicrosecond);

#ifdef KELM_BENCH_FAKE_CONTROL
// Set from main's setup callback: true only when installing the fake control succeeded.
bool g_tarnaxReady = false;

// rfind with position 0 tests for a prefix, so this counts the recorded calls that begin with
// "CallFunction ".
int callFunctionCount()
{
    int n = 0;
    for (const std::string& c : kelm::fakeflash::calls())
        n += c.rfind("CallFunction ", 0) == 0 ? 1 : 0;
    return n;
}

// Each iteration the control fires the movie's call of a no-op method and
// waits for the answer to come back through CallFunction.
void runNoopFlashCalls(benchmark::State& state)
{
    // The XML invoke the control delivers for the movie's _zv_invoke call, with id 1, method noop
    // and empty JSON params.
    const std::wstring call = L"<invoke name=\"_zv_invoke\" returntype=\"xml\"><arguments><string>1</string>"
                              L"<string>noop</string><string>{}</string></arguments></invoke>";
    for (auto _ : state) {
        // The log is cleared each iteration, so a count of one CallFunction means this iteration's
        // answer has arrived.
        kelm::fakeflash::clearCalls();
        kelm::fakeflash::fireFlashCall(call);
        while (callFunctionCount() < 1)
            QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations());
}

// Registers noop on the channel's router and creates the control. It then binds the widget to the
// channel through the session and setActiveXWidget. After the run, the widget is detached from the
// channel before the control is destroyed.
void BM_FlashCallThroughSession(benchmark::State& state)
{
    kelm::GameChannel channel(nullptr);
    kelm::bridge::MethodSpec noop;
    noop.name = QStringLiteral("noop");
    noop.handler = [](const QJsonObject&, const std::shared_ptr<kelm::bridge::Responder>& r) {
        r->ok(QJsonObject());
    };
    channel.router()->registerMethod(noop);
    kelm::TarnaxWidget widget;
    QString error;
    // Skips when the install failed or the control cannot be created; the error text is not
    // reported.
    if (!g_tarnaxReady || !widget.create(&error)) {
        state.SkipWithError("no control");
        return;
    }
    kelm::TarnaxGameSession session(&widget, nullptr, nullptr, &channel);
    channel.setActiveXWidget(&widget);
    runNoopFlashCalls(state);
    state.SetLabel(
        "floor: BM_FlashCallBareHandler, the control's event answered straight through CallFunction");
    channel.setActiveXWidget(nullptr);
    widget.destroyControl();
}
BENCHMARK(BM_FlashCallThroughSession)->Unit(benchmark::kMicrosecond);

// The floor of the ActiveX road: a plain handler of the control's FlashCall
// that answers through CallFunction at once.
void BM_FlashCallBareHandler(benchmark::State& state)
{
    kelm::TarnaxWidget widget;
    QString error;
    if (!g_tarnaxReady || !widget.create(&error)) {
        state.SkipWithError("no control");
        return;
    }
    // The _zv_resolve answer for id "1": ok true, with an empty object as the result, as the noop
    // handler gives.
    const QString answer = QStringLiteral(
        "<invoke name=\"_zv_resolve\" returntype=\"xml\"><arguments><object><property id=\"id\">"
        "<string>1</string></property><property id=\"ok\"><true/></property><property id=\"result\">"
        "<object></object></property></object></arguments></invoke>");
    // The widget is the connection's context, so the lambda goes away with it. It answers every
    // FlashCall the same way, whatever the call's text.
    QObject::connect(&widget, &kelm::TarnaxWidget::flashCall, &widget,
                     [&widget, &answer](const QString&) { widget.callFunction(answer); });
    runNoopFlashCalls(state);
    state.SetLabel("floor of BM_FlashCallThroughSession");
    widget.destroyControl();
}
BENCHMARK(BM_FlashCallBareHandler)->Unit(benchmark::kMicrosecond);
#endif

} // namespace

int main(int argc, char** argv)
{
#ifdef KELM_BENCH_FAKE_CONTROL
    // The fake control goes beside a private copy of this program.
    const int copy = kelmtest::runFromPrivateFolder(argv);
    // A non-negative result becomes this process's exit code; otherwise execution continues here.
    if (copy >= 0)
        return copy;
    // The fake control is installed in the setup callback passed to runWithQt, which records in
    // g_tarnaxReady whether the install succeeded.
    return kelmbench::runWithQt(argc, argv, [] { g_tarnaxReady = kelmtest::installTarnaxWithFakeControl(); });
#else
    return kelmbench::runWithQt(argc, argv);
#endif
}

#include "bench_gamechannel.moc"
