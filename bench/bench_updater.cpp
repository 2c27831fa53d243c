#include "../tests/support/localbackend.h"
#include "updater/updateapplier.h"
#include "updater/updateprefetcher.h"
#include "updater/updaterfolder.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

kelmtest::LocalBackend& backend()
{
    static kelmtest::LocalBackend b;
    static bool started = [] {
        const bool ok = b.start();
        b.trustCa();
        return ok;
    }();
    (void)started;
    return b;
}

struct Site
{
    QTemporaryDir dir;
    QStringList paths;
    QByteArray manifest;
};

bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// `count` files of `size` random bytes each, published with a signed manifest
// under `prefix`.
Site* publish(const QString& prefix, int count, int size)
{
    auto* site = new Site;
    QJsonArray files;
    for (int i = 0; i < count; ++i) {
        QByteArray data(size, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
        const QString path = QStringLiteral("lib%1/file%2.bin").arg(i % 10).arg(i);
        writeFile(site->dir.filePath(path), data);
        site->paths << path;
        files.append(QJsonObject{
            {"path", path},
            {"size", size},
            {"sha256",
             QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex())}});
    }
    site->manifest =
        QJsonDocument(QJsonObject{{"fullVersion", "2.0"}, {"buildNumber", 2}, {"files", files}}).toJson();
    writeFile(site->dir.filePath("manifest.json"), site->manifest);
    const QByteArray sig =
        backend().sign(site->dir.filePath("manifest.json"),
                       QStringLiteral(KELM_SUPPORT_DIR "/updatekeys/test-update-private.pem"));
    writeFile(site->dir.filePath("manifest.json.sig"), sig);
    backend().serve(prefix, site->dir.path());
    return site;
}

// An installed old version: every file differs from the new one.
void installOld(const QString& prog, const Site& site, const QString& prefix)
{
    QDir(prog).removeRecursively();
    QDir().mkpath(prog);
    for (const QString& p : site.paths)
        writeFile(prog + '/' + p, "old version of " + p.toUtf8());
    writeFile(
        prog + "/updater.conf",
        QJsonDocument(QJsonObject{{"manifestUrl", backend().baseUrl() + prefix + "manifest.json"}}).toJson());
}

// Puts the old version back, untimed, before each timed run.
void reinstallOld(benchmark::State& state, const QString& prog, const Site& site, const QString& prefix)
{
    state.PauseTiming();
    installOld(prog, site, prefix);
    kelm::setUpdaterFolder(prog);
    state.ResumeTiming();
}

constexpr int kApplyFiles = 200;
constexpr int kApplyFileSize = 262144; // 200 files, 50 MiB in all

} // namespace

// One whole apply run of 200 changed files (50 MiB) from the local server:
// manifest, hashing of the installed files, downloads, checks, replacement
// with backups and the installed manifest.
static void BM_Apply200Files(benchmark::State& state)
{
    static Site* site = publish("/apply/", kApplyFiles, kApplyFileSize);
    QTemporaryDir root;
    const QString prog = root.filePath("prog");
    for (auto _ : state) {
        reinstallOld(state, prog, *site, "/apply/");
        kelm::UpdateApplyContext c;
        c.programFolder = prog;
        c.network = new QNetworkAccessManager;
        kelm::UpdateApplier applier(std::move(c));
        if (applier.run() != kelm::UpdateOutcome::Updated)
            state.SkipWithError("apply failed");
    }
    state.SetBytesProcessed(state.iterations() * qint64(kApplyFiles) * kApplyFileSize);
}
BENCHMARK(BM_Apply200Files)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The floor: sha256sum and cp of the same 200 files, as processes.
static void BM_Apply200FilesFloorSha256sumCp(benchmark::State& state)
{
    static Site* site = publish("/apply/", kApplyFiles, kApplyFileSize);
    QTemporaryDir root;
    for (auto _ : state) {
        state.PauseTiming();
        QDir(root.filePath("copy")).removeRecursively();
        state.ResumeTiming();
        QProcess p;
        p.setWorkingDirectory(site->dir.path());
        p.start("/bin/sh", {"-c", "sha256sum " + site->paths.join(' ') + " >/dev/null && mkdir -p " +
                                      root.filePath("copy") + " && cp -r lib* " + root.filePath("copy")});
        p.waitForFinished(-1);
    }
    state.SetBytesProcessed(state.iterations() * qint64(kApplyFiles) * kApplyFileSize);
}
BENCHMARK(BM_Apply200FilesFloorSha256sumCp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

constexpr int kPrefetchFiles = 4;
constexpr int kPrefetchFileSize = 1048576;

// One prefetch pass of 4 MiB into the cache: throttled to about 1 MB/s by
// design, so that it does not compete with the running program.
static void BM_PrefetchPass4MiB(benchmark::State& state)
{
    static Site* site = publish("/prefetch/", kPrefetchFiles, kPrefetchFileSize);
    QTemporaryDir root;
    const QString prog = root.filePath("prog");
    for (auto _ : state) {
        reinstallOld(state, prog, *site, "/prefetch/");
        kelm::UpdatePrefetcher prefetcher;
        QEventLoop loop;
        QObject::connect(&prefetcher, &kelm::UpdatePrefetcher::finished, &loop, &QEventLoop::quit,
                         Qt::QueuedConnection);
        if (prefetcher.start())
            loop.exec();
    }
    state.SetBytesProcessed(state.iterations() * qint64(kPrefetchFiles) * kPrefetchFileSize);
}
BENCHMARK(BM_PrefetchPass4MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The same bytes by a plain QNetworkAccessManager download, one file after the other.
static void BM_PrefetchFloorPlainDownload(benchmark::State& state)
{
    static Site* site = publish("/prefetch/", kPrefetchFiles, kPrefetchFileSize);
    QNetworkAccessManager nam;
    for (auto _ : state) {
        for (const QString& p : site->paths) {
            QNetworkReply* reply = nam.get(QNetworkRequest(QUrl(backend().baseUrl() + "/prefetch/" + p)));
            QEventLoop loop;
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
            benchmark::DoNotOptimize(reply->readAll());
            reply->deleteLater();
        }
    }
    state.SetBytesProcessed(state.iterations() * qint64(kPrefetchFiles) * kPrefetchFileSize);
}
BENCHMARK(BM_PrefetchFloorPlainDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    backend().stop();
    return 0;
}
