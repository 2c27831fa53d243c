// Saved accounts and clone check-in against the plain operations under them:
// an account save and load against QFile writes and reads of the same bytes;
// listings of 100, 1,000 and 3,000 accounts against readdir, one stat each and
// a sort by time, printed in the same row; the time from a
// clone run's start to its child's first line against a bare QProcess of the
// same child. All in a temporary data folder.
#include "features/accountstore.h"
#include "features/autoclonecoordinator.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// Saving n new accounts one after another into an empty folder, as a first
// fill does; "us_per_save" sits beside BM_AccountSave, a save that finds its
// file at once.
void BM_AccountFill(benchmark::State& state)
{
    const int n = int(state.range(0));
    const QByteArray previous = qgetenv("XDG_DATA_HOME");
    QElapsedTimer timer;
    qint64 ns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto data = std::make_unique<QTemporaryDir>();
        qputenv("XDG_DATA_HOME", data->path().toUtf8());
        kelm::AccountStore store;
        state.ResumeTiming();
        timer.start();
        for (int i = 0; i < n; ++i)
            benchmark::DoNotOptimize(store.setCookies(record(QStringLiteral("fill%1").arg(i))));
        ns += timer.nsecsElapsed();
        state.PauseTiming();
        data.reset();
        state.ResumeTiming();
    }
    qputenv("XDG_DATA_HOME", previous);
    state.counters["us_per_save"] = double(ns) / 1000.0 / double(n) / double(state.iterations());
}
BENCHMARK(BM_AccountFill)->Arg(1000)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A data folder of its own holding n saved accounts, one second apart, made
// once; the benchmark points the program's data folder at it while it runs.
QString accountFolder(int n)
{
    static QTemporaryDir root;
    const QString data = root.path() + QStringLiteral("/%1").arg(n);
    if (QDir(data).exists())
        return data;
    const QByteArray previous = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.toUtf8());
    kelm::AccountStore store;
    const QDateTime base = QDateTime::currentDateTime().addDays(-30);
    for (int i = 0; i < n; ++i) {
        const QString name = QStringLiteral("user%1").arg(i);
        store.setCookies(record(name));
        kelm::AccountStore::setFileTime(kelm::AccountStore::filePath(name), base.addSecs((i * 7919) % n));
    }
    qputenv("XDG_DATA_HOME", previous);
    return data;
}

// The floor: what any listing by time must do, in plain system calls:
// readdir, one stat for each file, a sort by time.
std::vector<std::string> floorListing(const std::string& dir)
{
    std::vector<std::pair<std::int64_t, std::string>> files;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return {};
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 4 || name.compare(name.size() - 3, 3, ".zv") != 0)
            continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
            files.emplace_back(std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, name);
    }
    closedir(d);
    std::sort(files.begin(), files.end(), std::greater<>());
    std::vector<std::string> names;
    names.reserve(files.size());
    for (auto& f : files)
        names.push_back(std::move(f.second));
    return names;
}

// The listing of n accounts, with the floor for the same folder beside it
// ("floor_us") and how many floors ours takes ("x_floor").
void BM_AccountList(benchmark::State& state)
{
    const int n = int(state.range(0));
    const QString data = accountFolder(n);
    const QByteArray previous = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data.toUtf8());
    const std::string configs = kelm::AccountStore::configsDirectory().toStdString();
    constexpr int kFloorRuns = 20;
    QElapsedTimer floorTimer;
    floorTimer.start();
    for (int i = 0; i < kFloorRuns; ++i)
        benchmark::DoNotOptimize(floorListing(configs));
    const double floorUs = double(floorTimer.nsecsElapsed()) / 1000.0 / kFloorRuns;
    kelm::AccountStore store;
    QStringList listed;
    QElapsedTimer ours;
    qint64 oursNs = 0;
    for (auto _ : state) {
        ours.start();
        listed = store.list();
        oursNs += ours.nsecsElapsed();
        benchmark::DoNotOptimize(listed);
    }
    qputenv("XDG_DATA_HOME", previous);
    if (listed.size() != n)
        state.SkipWithError("the listing missed accounts");
    state.counters["floor_us"] = floorUs;
    state.counters["x_floor"] = double(oursNs) / 1000.0 / double(state.iterations()) / floorUs;
}
BENCHMARK(BM_AccountList)->Arg(100)->Arg(1000)->Arg(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
