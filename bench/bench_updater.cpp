// The updater against its floors. An apply run is timed beside the floor of
// crash-safe installing: read and SHA-256 each new file, write it beside its
// target, fsync it and rename it over the target, then fsync each folder once
// so that the renames last. The two run in turns on the same files, and the
// output gives both times and their ratio.
#include "../tests/support/localbackend.h"
#include "updater/updateapplier.h"
#include "updater/updatecache.h"
#include "updater/updateprefetcher.h"
#include "updater/updaterfolder.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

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
    QString prefix;
    QStringList paths;
    QStringList sha256;
    QByteArray manifest;
};

bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// `count` files of `size` random bytes each, in 10 folders, published with a
// signed manifest under `prefix`.
Site* publish(const QString& prefix, int count, int size)
{
    auto* site = new Site;
    site->prefix = prefix;
    QJsonArray files;
    for (int i = 0; i < count; ++i) {
        QByteArray data(size, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
        const QString path = QStringLiteral("lib%1/file%2.bin").arg(i % 10).arg(i);
        const QString sha =
            QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
        writeFile(site->dir.filePath(path), data);
        site->paths << path;
        site->sha256 << sha;
        files.append(QJsonObject{{"path", path}, {"size", size}, {"sha256", sha}});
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

Site* siteFor(int count, int size)
{
    static QMap<QPair<int, int>, Site*> sites;
    Site*& site = sites[{count, size}];
    if (!site)
        site = publish(QStringLiteral("/v%1x%2/").arg(count).arg(size), count, size);
    return site;
}

// An installed old version (every file differs from the new one); with
// `cached`, the new files complete in the prefetch cache as a pass leaves them.
void installOld(const QString& prog, const Site& site, bool cached)
{
    QDir(prog).removeRecursively();
    QDir().mkpath(prog);
    for (const QString& p : site.paths)
        writeFile(prog + '/' + p, "old version of " + p.toUtf8());
    writeFile(prog + "/updater.conf",
              QJsonDocument(QJsonObject{{"manifestUrl", backend().baseUrl() + site.prefix + "manifest.json"}})
                  .toJson());
    kelm::setUpdaterFolder(prog);
    if (!cached)
        return;
    const QString files = kelm::UpdateCache::versionDir("2.0") + "/files/";
    for (const QString& p : site.paths) {
        QDir().mkpath(QFileInfo(files + p).absolutePath());
        QFile::copy(site.dir.filePath(p), files + p);
    }
}

// Reads a new file's bytes: from the cache folder, or by a plain GET.
QByteArray fetch(QNetworkAccessManager* nam, const QString& source, const QString& path)
{
    if (!nam) {
        QFile f(source + path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QNetworkReply* reply = nam->get(QNetworkRequest(QUrl(source + path)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    return body;
}

// The floor: each file read and hashed (OpenSSL's SHA-256), written beside
// its target, fsynced and renamed over it; then one fsync per folder.
bool floorInstall(const Site& site, const QString& source, const QString& dest, QNetworkAccessManager* nam)
{
    QSet<QString> folders;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = true;
    for (int i = 0; i < site.paths.size() && ok; ++i) {
        const QByteArray data = fetch(nam, source, site.paths.at(i));
        unsigned char md[32];
        unsigned int len = 0;
        EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
        EVP_DigestUpdate(ctx, data.constData(), size_t(data.size()));
        EVP_DigestFinal_ex(ctx, md, &len);
        ok = QByteArray::fromRawData(reinterpret_cast<const char*>(md), int(len)).toHex() ==
             site.sha256.at(i).toLatin1();
        const QByteArray target = QFile::encodeName(dest + site.paths.at(i));
        const QByteArray tmp = target + ".tmp";
        const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ok = ok && fd >= 0 && ::write(fd, data.constData(), size_t(data.size())) == data.size();
        ok = ok && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        ok = ok && ::rename(tmp.constData(), target.constData()) == 0;
        folders.insert(QFileInfo(dest + site.paths.at(i)).absolutePath());
    }
    EVP_MD_CTX_free(ctx);
    for (const QString& folder : folders) {
        const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = ok && fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
    }
    return ok;
}

double msSince(const QElapsedTimer& t)
{
    return t.nsecsElapsed() / 1e6;
}

// One apply run of `count` changed files of `size` bytes, taken from the
// prefetch cache (cached) or downloaded from the local server, timed beside
// the floor on the same files.
void applyBesideFloor(benchmark::State& state, bool cached)
{
    const int count = int(state.range(0));
    const int size = int(state.range(1));
    Site* site = siteFor(count, size);
    QTemporaryDir root;
    const QString prog = root.filePath("prog");
    const QString floorProg = root.filePath("floor");
    QNetworkAccessManager nam;
    double ours = 0, floor = 0;
    for (auto _ : state) {
        installOld(floorProg, *site, false);
        QElapsedTimer t;
        t.start();
        const bool floorOk =
            cached ? floorInstall(*site, site->dir.path() + '/', floorProg + '/', nullptr)
                   : floorInstall(*site, backend().baseUrl() + site->prefix, floorProg + '/', &nam);
        const double floorMs = msSince(t);

        installOld(prog, *site, cached);
        kelm::UpdateApplyContext c;
        c.programFolder = prog;
        c.ownFileName = QStringLiteral("updater");
        c.network = new QNetworkAccessManager;
        kelm::UpdateApplier applier(std::move(c));
        t.restart();
        const bool applied = applier.run() == kelm::UpdateOutcome::Updated;
        const double oursMs = msSince(t);
        if (!applied || !floorOk) {
            state.SkipWithError(applied ? "floor failed" : "apply failed");
            break;
        }
        state.SetIterationTime(oursMs / 1000);
        ours += oursMs;
        floor += floorMs;
    }
    const double n = double(state.iterations());
    state.counters["ours_ms"] = n > 0 ? ours / n : 0;
    state.counters["floor_ms"] = n > 0 ? floor / n : 0;
    state.counters["x_floor"] = floor > 0 ? ours / floor : 0;
    state.SetBytesProcessed(state.iterations() * qint64(count) * size);
    state.SetLabel(cached ? "from the prefetch cache; floor: read, sha256, write, fsync, rename each file"
                          : "downloaded; floor: plain GET, sha256, write, fsync, rename each file");
}

} // namespace

// The usual apply: KelmTool's prefetch pass left every new file in the cache.
static void BM_ApplyFromCache(benchmark::State& state)
{
    applyBesideFloor(state, true);
}
BENCHMARK(BM_ApplyFromCache)
    ->ArgNames({"files", "bytes"})
    ->Args({200, 262144}) // 50 MiB
    ->Args({2000, 4096})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// An apply with nothing prefetched: every file comes from the local server.
static void BM_ApplyDownloaded(benchmark::State& state)
{
    applyBesideFloor(state, false);
}
BENCHMARK(BM_ApplyDownloaded)
    ->ArgNames({"files", "bytes"})
    ->Args({200, 262144})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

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
        state.PauseTiming();
        installOld(prog, *site, false);
        state.ResumeTiming();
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
        for (const QString& p : site->paths)
            benchmark::DoNotOptimize(fetch(&nam, backend().baseUrl() + "/prefetch/", p));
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
