// Log writer and settings store: what a log call costs the calling thread
// (against a buffered fwrite), how many encrypted lines per second the writer
// thread gets to disk (against fwrite+fflush of the same lines and the bare
// cipher), what a store change costs the caller and the disk, by size, and
// what the heap keeps after many overwrites (against the store's own size).
#include "../tests/support/heapuse.h"
#include "core/deployment.h"
#include "core/diskwriter.h"
#include "core/keyvaluestore.h"
#include "core/logfile.h"
#include "core/logfile_p.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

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

const char kText[] = "[api] goi /api/v1/server/list xong trong 123 ms, 4567 byte, buoc 0";
const char kFwriteFloor[] = "floor: BM_BufferedFwrite, the clear line through a buffered fwrite";

void waitWritten(qint64 seq)
{
    while (kelm::logfile::detail::lastWrittenSeq.load() < seq)
        QThread::usleep(50);
}

} // namespace

// One qInfo on the calling thread with the handler chain KelmTool installs:
// ours (redaction check, ring push, wake-up), then Qt's default output, here
// into /dev/null.
static void BM_LogCall(benchmark::State& state)
{
    for (auto _ : state)
        qInfo("%s", kText);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(kFwriteFloor);
    waitWritten(kelm::logfile::pushLine('D', "end"));
}
BENCHMARK(BM_LogCall);

// A log call whose text holds "=", so the redaction expression runs.
static void BM_LogCallWithRedaction(benchmark::State& state)
{
    for (auto _ : state)
        qInfo("[api] GET /x?token=abcdef&lang=vi");
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(kFwriteFloor);
    waitWritten(kelm::logfile::pushLine('D', "end"));
}
BENCHMARK(BM_LogCallWithRedaction);

// Our own part of a log call without "=": the ring push (the rest of the
// call above is Qt's formatting and its default output).
static void BM_LogRingPush(benchmark::State& state)
{
    const QString text = QString::fromLatin1(kText);
    for (auto _ : state)
        kelm::logfile::pushLine('I', text);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(kFwriteFloor);
    waitWritten(kelm::logfile::pushLine('D', "end"));
}
BENCHMARK(BM_LogRingPush);

// Baseline for the log call: the same clear line, prefix included, through a
// plain buffered fwrite without a flush.
static void BM_BufferedFwrite(benchmark::State& state)
{
    QTemporaryDir dir;
    FILE* f = std::fopen(QFile::encodeName(dir.filePath("plain.log")).constData(), "ab");
    const QByteArray line = kelm::logfile::linePrefix('I', 0) + kText + '\n';
    for (auto _ : state)
        std::fwrite(line.constData(), 1, size_t(line.size()), f);
    std::fclose(f);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("floor of BM_LogCall, BM_LogCallWithRedaction and BM_LogRingPush");
}
BENCHMARK(BM_BufferedFwrite);

// Encrypted lines per second through to the file, in batches the ring holds:
// the ring push of each line, then the writer thread's drain.
static void BM_LogWriterThroughput(benchmark::State& state)
{
    const int batch = int(state.range(0));
    const QString text = QString::fromLatin1(kText);
    for (auto _ : state) {
        qint64 last = 0;
        for (int i = 0; i < batch; ++i)
            last = kelm::logfile::pushLine('I', text);
        qInfo("%s", kText); // wakes the writer once; it drains the whole batch
        waitWritten(last + 1);
    }
    state.SetItemsProcessed(state.iterations() * (batch + 1));
    state.SetLabel("floor: BM_FwriteFlush plus BM_EvpAesCbcOneContext per line");
}
BENCHMARK(BM_LogWriterThroughput)->Arg(900)->UseRealTime();

// Floor for the writer's cipher work: raw AES-256-CBC of the same text bytes
// on one context set up once (a new IV per line, no Base64).
static void BM_EvpAesCbcOneContext(benchmark::State& state)
{
    const QByteArray key(32, 'k');
    const QByteArray iv(16, 'v');
    const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* v = reinterpret_cast<const unsigned char*>(iv.constData());
    const QByteArray plain(kText);
    QByteArray out(plain.size() + 32, Qt::Uninitialized);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, v);
    for (auto _ : state) {
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, v);
        int n = 0;
        int tail = 0;
        EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(plain.constData()),
                          plain.size());
        EVP_EncryptFinal_ex(ctx, o + n, &tail);
        benchmark::DoNotOptimize(o);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("floor of BM_LogWriterThroughput, its cipher");
}
BENCHMARK(BM_EvpAesCbcOneContext);

// Baseline for the writer: the same clear line written and flushed one by one.
static void BM_FwriteFlush(benchmark::State& state)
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
    state.SetLabel("floor of BM_LogWriterThroughput, its writes");
}
BENCHMARK(BM_FwriteFlush)->UseRealTime();

namespace {

// A store file of keys settings: one section "swf" holding them all (as the
// game may fill it), and "ui"/"lang".
void writeStoreOf(int keys)
{
    QByteArray json = "{\"swf\":{";
    for (int i = 0; i < keys; ++i) {
        if (i)
            json += ',';
        json += "\"k" + QByteArray::number(i).rightJustified(6, '0') + "\":\"gia tri " +
                QByteArray::number(i) + '"';
    }
    json += "},\"ui\":{\"lang\":\"vi\"}}";
    kelm::KeyValueStore::writeFile(json);
}

void waitDone(kelm::DiskWriter& writer)
{
    while (!writer.flush() || writer.pendingCount() > 0)
        QThread::usleep(100);
}

} // namespace

// The caller's (GUI thread's) share of one store change, by store size: a key
// of the big section changes, the save is queued.
static void BM_StoreSetCaller(benchmark::State& state)
{
    writeStoreOf(int(state.range(0)));
    kelm::DiskWriter writer;
    kelm::KeyValueStore store;
    store.setWriter(&writer);
    store.load();
    int n = 0;
    for (auto _ : state)
        store.setValue(QStringLiteral("swf"), QStringLiteral("k000007"), ++n);
    waitDone(writer);
    state.SetLabel("floor: BM_QSettingsSet, QSettings::setValue in as many keys");
}
BENCHMARK(BM_StoreSetCaller)->Arg(10)->Arg(1000)->Arg(100000);

// The floor of the caller's share: what a Qt program keeps its settings in,
// a change of one key among as many; QSettings writes later, on its own.
static void BM_QSettingsSet(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("plain.ini"));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) {
            state.SkipWithError("no file");
            return;
        }
        QByteArray ini = "[swf]\n";
        for (int i = 0; i < int(state.range(0)); ++i)
            ini += "k" + QByteArray::number(i).rightJustified(6, '0') + "=gia tri " + QByteArray::number(i) +
                   '\n';
        f.write(ini + "[ui]\nlang=vi\n");
    }
    QSettings settings(path, QSettings::IniFormat);
    if (settings.value(QStringLiteral("swf/k000007")).toString() != QLatin1String("gia tri 7"))
        state.SkipWithError("not read");
    int n = 0;
    for (auto _ : state)
        settings.setValue(QStringLiteral("swf/k000007"), ++n);
    state.SetLabel("floor of BM_StoreSetCaller");
}
BENCHMARK(BM_QSettingsSet)->Arg(10)->Arg(1000)->Arg(100000);

// A store change until its file is on disk (queued save, then the flush).
static void BM_StoreSetToDisk(benchmark::State& state)
{
    writeStoreOf(int(state.range(0)));
    kelm::DiskWriter writer;
    kelm::KeyValueStore store;
    store.setWriter(&writer);
    store.load();
    int n = 0;
    for (auto _ : state) {
        store.setValue(QStringLiteral("swf"), QStringLiteral("k000007"), ++n);
        waitDone(writer);
    }
    state.counters["fileBytes"] = double(QFileInfo(kelm::KeyValueStore::filePath()).size());
    state.SetLabel("floor: BM_PlainSaveSameBytes, the same file written, synced and renamed");
}
BENCHMARK(BM_StoreSetToDisk)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Heap kept after rounds of 10,000 overwrites of one 2 KB value, queued while
// the disk thread is busy and then written. The floor is the store's size:
// the data has to be held once, whatever the number of writes.
static void BM_StoreOverwriteMemory(benchmark::State& state)
{
    writeStoreOf(10);
    kelm::DiskWriter writer;
    kelm::KeyValueStore store;
    store.setWriter(&writer);
    store.load();
    const QString text(2048, QLatin1Char('v'));
    store.setValue(QStringLiteral("swf"), QStringLiteral("big"), text);
    waitDone(writer);
    const qint64 before = kelmtest::heapInUse();
    int n = 0;
    for (auto _ : state) {
        writer.submit([] { QThread::msleep(20); });
        for (int i = 0; i < 10000; ++i)
            store.setValue(QStringLiteral("swf"), QStringLiteral("big"), text + QString::number(++n));
        waitDone(writer);
    }
    state.counters["heapGrowthPer10kWrites"] =
        double(kelmtest::heapInUse() - before) / double(std::max<qint64>(1, state.iterations()));
    state.counters["floorStoreFileBytes"] = double(QFileInfo(kelm::KeyValueStore::filePath()).size());
    state.SetLabel(
        "floor: no growth per round; the data is held once, at the store's size (floorStoreFileBytes)");
}
BENCHMARK(BM_StoreOverwriteMemory)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of a change on disk: the store file's bytes as they stand,
// written to a temporary file beside it, synced and renamed over a copy,
// which is what surviving a crash takes.
static void BM_PlainSaveSameBytes(benchmark::State& state)
{
    writeStoreOf(int(state.range(0)));
    QFile store(kelm::KeyValueStore::filePath());
    if (!store.open(QIODevice::ReadOnly)) {
        state.SkipWithError("no store file");
        return;
    }
    const QByteArray bytes = store.readAll();
    const QByteArray target = QFile::encodeName(store.fileName() + QStringLiteral(".plain"));
    const QByteArray temp = target + ".tmp";
    for (auto _ : state) {
        const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool ok = fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size() &&
                        ::fsync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!ok || ::rename(temp.constData(), target.constData()) != 0)
            state.SkipWithError("write failed");
    }
    ::unlink(target.constData());
    state.counters["fileBytes"] = double(bytes.size());
    state.SetLabel("floor of BM_StoreSetToDisk");
}
BENCHMARK(BM_PlainSaveSameBytes)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath("data")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.path()));
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KelmVollo"));
    kelm::setDeployment(kelm::DeploymentSettings(
        QJsonObject{{kelm::DeploymentSettings::LogPublicKey, QString::fromLatin1(makePublicKey())}}));
    if (!kelm::logfile::install(false)) {
        std::fprintf(stderr, "logging could not be installed\n");
        return 1;
    }
    // Qt's default handler stays last in the chain, as in the program; its
    // output goes nowhere so that the table stays readable.
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDERR_FILENO);
    ::close(devNull);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    kelm::logfile::stopWriter(3000);
    kelm::logfile::shutdown();
    kelm::logfile::restoreMessageHandler();
    return 0;
}
