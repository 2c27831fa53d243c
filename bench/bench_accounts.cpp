// Saved accounts and clone check-in against the plain operations under them:
// an account save, load and a listing of 1,000 accounts against QFile writes
// and reads of the same bytes and a bare directory listing; the time from a
// clone run's start to its child's first line against a bare QProcess of the
// same child. All in a temporary data folder.
#include "features/accountstore.h"
#include "features/autoclonecoordinator.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

const QString kFakeChild = QStringLiteral(KELM_BIN_DIR "/kelm_fake_clone_child");

kelm::AccountRecord record(const QString& name)
{
    kelm::AccountRecord r;
    r.username = name;
    for (int i = 0; i < 12; ++i)
        r.cookies << QStringLiteral("cookie%1=%2; path=/; domain=.portal.test").arg(i).arg(QString(40, 'v'));
    return r;
}

QByteArray fileBytes(const QString& name)
{
    QFile f(kelm::AccountStore::filePath(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void BM_AccountSave(benchmark::State& state)
{
    kelm::AccountStore store;
    const kelm::AccountRecord r = record(QStringLiteral("bench-save"));
    for (auto _ : state)
        benchmark::DoNotOptimize(store.setCookies(r));
}
BENCHMARK(BM_AccountSave);

void BM_QFileWriteSameBytes(benchmark::State& state)
{
    kelm::AccountStore store;
    store.setCookies(record(QStringLiteral("bench-save")));
    const QByteArray bytes = fileBytes(QStringLiteral("bench-save"));
    const QString path = QDir(kelm::AccountStore::configsDirectory()).filePath(QStringLiteral("plain.bin"));
    for (auto _ : state) {
        QFile f(path);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        benchmark::DoNotOptimize(f.write(bytes));
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_QFileWriteSameBytes);

void BM_AccountLoad(benchmark::State& state)
{
    kelm::AccountStore store;
    store.setCookies(record(QStringLiteral("bench-load")));
    for (auto _ : state)
        benchmark::DoNotOptimize(store.load(QStringLiteral("bench-load")));
}
BENCHMARK(BM_AccountLoad);

void BM_QFileReadSameBytes(benchmark::State& state)
{
    kelm::AccountStore store;
    store.setCookies(record(QStringLiteral("bench-load")));
    const QString path = kelm::AccountStore::filePath(QStringLiteral("bench-load"));
    for (auto _ : state) {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        benchmark::DoNotOptimize(f.readAll());
    }
}
BENCHMARK(BM_QFileReadSameBytes);

// 1,000 saved accounts, made once.
void fillThousand()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    kelm::AccountStore store;
    for (int i = 0; i < 1000; ++i)
        store.setCookies(record(QStringLiteral("user%1").arg(i)));
}

void BM_AccountList1000(benchmark::State& state)
{
    fillThousand();
    kelm::AccountStore store;
    for (auto _ : state)
        benchmark::DoNotOptimize(store.list());
}
BENCHMARK(BM_AccountList1000);

void BM_DirListing1000(benchmark::State& state)
{
    fillThousand();
    const QDir dir(kelm::AccountStore::configsDirectory());
    for (auto _ : state)
        benchmark::DoNotOptimize(dir.entryInfoList({QStringLiteral("*.zv")}, QDir::Files, QDir::Time));
}
BENCHMARK(BM_DirListing1000);

// Run start to the child's first line (the "enter" it writes), through the
// coordinator.
void BM_CloneStartToFirstLine(benchmark::State& state)
{
    kelm::AccountStore store;
    store.setCookies(record(QStringLiteral("ok")));
    kelm::AutoCloneCoordinator clones(&store, nullptr, nullptr);
    clones.setProgram(kFakeChild);
    const QJsonArray accounts{QJsonObject{{QStringLiteral("username"), QStringLiteral("ok")},
                                          {QStringLiteral("server"), QStringLiteral("1")}}};
    for (auto _ : state) {
        QEventLoop loop;
        int enters = 0; // the parent announces the launch, then the child's own line
        bool finished = false;
        const auto c =
            QObject::connect(&clones, &kelm::AutoCloneCoordinator::progress, [&](const QJsonObject& p) {
                const QString phase = p.value(QStringLiteral("phase")).toString();
                if (phase == QLatin1String("enter") && ++enters == 2)
                    loop.quit();
                if (phase == QLatin1String("finished"))
                    finished = true;
            });
        clones.start(accounts, 0, 1);
        loop.exec();
        state.PauseTiming();
        while (!finished)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QObject::disconnect(c);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CloneStartToFirstLine)->Unit(benchmark::kMillisecond);

void BM_QProcessStartToFirstLine(benchmark::State& state)
{
    for (auto _ : state) {
        QProcess p;
        p.start(kFakeChild, {QStringLiteral("--clone-worker"), QStringLiteral("--clone-user=ok"),
                             QStringLiteral("--clone-svid=1")});
        while (!p.canReadLine() && p.waitForReadyRead(10000)) {
        }
        benchmark::DoNotOptimize(p.readLine());
        state.PauseTiming();
        p.waitForFinished(10000);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_QProcessStartToFirstLine)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir data;
    qputenv("XDG_DATA_HOME", data.path().toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QDir().mkpath(kelm::AccountStore::configsDirectory());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
