// Log writer and settings store: what a log call costs the calling thread,
// how many encrypted lines per second the writer thread gets to disk (against
// a plain fwrite of the same lines), and how long a store change takes to
// reach the disk.
#include "core/deployment.h"
#include "core/diskwriter.h"
#include "core/keyvaluestore.h"
#include "core/logfile.h"
#include "core/logfile_p.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>

namespace {

QByteArray makePublicKey()
{
    EVP_PKEY* key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, int(len));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

void quietHandler(QtMsgType, const QMessageLogContext&, const QString&) {}

const char kText[] = "[api] goi /api/v1/server/list xong trong 123 ms, 4567 byte, buoc 0";

void waitWritten(qint64 seq)
{
    while (kelm::logfile::detail::lastWrittenSeq.load() < seq)
        QThread::usleep(50);
}

} // namespace

// One qInfo on the calling thread: redaction check, ring push, wake-up.
static void BM_LogCall(benchmark::State& state)
{
    for (auto _ : state)
        qInfo("%s", kText);
    waitWritten(kelm::logfile::pushLine('D', "end"));
}
BENCHMARK(BM_LogCall);

// A log call whose text holds "=", so the redaction expression runs.
static void BM_LogCallWithRedaction(benchmark::State& state)
{
    for (auto _ : state)
        qInfo("[api] GET /x?token=abcdef&lang=vi");
    waitWritten(kelm::logfile::pushLine('D', "end"));
}
BENCHMARK(BM_LogCallWithRedaction);

// Encrypted lines per second through to the file, in batches the ring holds.
static void BM_LogWriterThroughput(benchmark::State& state)
{
    const int batch = int(state.range(0));
    for (auto _ : state) {
        qint64 last = 0;
        for (int i = 0; i < batch; ++i)
            last = kelm::logfile::pushLine('I', QString::fromLatin1(kText));
        qInfo("%s", kText); // wakes the writer once; it drains the whole batch
        waitWritten(last + 1);
    }
    state.SetItemsProcessed(state.iterations() * (batch + 1));
}
BENCHMARK(BM_LogWriterThroughput)->Arg(900)->UseRealTime();

// Baseline: the same lines, prefix included, written in clear with fwrite.
static void BM_FwriteBaseline(benchmark::State& state)
{
    QTemporaryDir dir;
    FILE* f = std::fopen(QFile::encodeName(dir.filePath("plain.log")).constData(), "ab");
    const QByteArray line = kelm::logfile::linePrefix('I', 0) + kText + '\n';
    for (auto _ : state) {
        std::fwrite(line.constData(), 1, size_t(line.size()), f);
        std::fflush(f);
    }
    std::fclose(f);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FwriteBaseline);

// A store change until its file is on disk (queued save, then the flush).
static void BM_StoreSetToDisk(benchmark::State& state)
{
    kelm::DiskWriter writer;
    kelm::KeyValueStore store;
    store.setWriter(&writer);
    store.load();
    for (int i = 0; i < 20; ++i)
        store.setValue(QStringLiteral("s%1").arg(i), QStringLiteral("k"),
                       QStringLiteral("gia tri %1").arg(i));
    int n = 0;
    for (auto _ : state) {
        store.setValue(QStringLiteral("ui"), QStringLiteral("lang"), (++n % 2) ? "vi" : "en");
        writer.flush();
    }
}
BENCHMARK(BM_StoreSetToDisk)->UseRealTime();

// The caller's share of a store change: the snapshot and the queued job.
static void BM_StoreSetCaller(benchmark::State& state)
{
    kelm::DiskWriter writer;
    kelm::KeyValueStore store;
    store.setWriter(&writer);
    store.load();
    int n = 0;
    for (auto _ : state)
        store.setValue(QStringLiteral("ui"), QStringLiteral("lang"), (++n % 2) ? "vi" : "en");
    writer.flush();
}
BENCHMARK(BM_StoreSetCaller);

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath("data")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path()));
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KelmVollo"));
    kelm::setDeployment(kelm::DeploymentSettings(
        QJsonObject{{kelm::DeploymentSettings::LogPublicKey, QString::fromLatin1(makePublicKey())}}));
    qInstallMessageHandler(quietHandler);
    if (!kelm::logfile::install(false)) {
        std::fprintf(stderr, "logging could not be installed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    kelm::logfile::stopWriter(3000);
    kelm::logfile::shutdown();
    kelm::logfile::restoreMessageHandler();
    return 0;
}
