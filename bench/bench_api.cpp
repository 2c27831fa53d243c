#include "../tests/support/localbackend.h"
#include "core/deployment.h"
#include "core/deviceinfo.h"
#include "core/sealing.h"
#include "net/apiclient.h"
#include "net/networkclient.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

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

// Sealing one request: two random strings, the payload's JSON, one AES and
// one RSA operation, an MD5 and the envelope.
static void BM_SealRequest(benchmark::State& state)
{
    useTestConstants();
    const QByteArray pem = backend().publicKeyPem();
    for (auto _ : state)
        benchmark::DoNotOptimize(kelm::crypto::sealRequest(pem, kBody));
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("floor: BM_SealFloorRsaAes, the same RSA and AES straight on OpenSSL");
}
BENCHMARK(BM_SealRequest);

// The floor under sealing: the same RSA (PKCS#1 v1.5, 49 bytes) and AES-256-CBC
// work straight on the library, with the key parsed once before the loop.
static void BM_SealFloorRsaAes(benchmark::State& state)
{
    const QByteArray pem = backend().publicKeyPem();
    BIO* bio = BIO_new_mem_buf(pem.constData(), pem.size());
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    const QByteArray plain = QJsonDocument(kBody).toJson(QJsonDocument::Compact);
    const QByteArray lock(49, 'k');
    const QByteArray aesKey(32, 'a');
    const QByteArray iv(16, 'v');
    unsigned char rsaOut[512];
    QByteArray aesOut(plain.size() + 32, Qt::Uninitialized);
    const auto* in = reinterpret_cast<const unsigned char*>(plain.constData());
    auto* out = reinterpret_cast<unsigned char*>(aesOut.data());
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_encrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        size_t n = sizeof rsaOut;
        EVP_PKEY_encrypt(ctx, rsaOut, &n, reinterpret_cast<const unsigned char*>(lock.constData()),
                         size_t(lock.size()));
        EVP_PKEY_CTX_free(ctx);
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(aesKey.constData()),
                           reinterpret_cast<const unsigned char*>(iv.constData()));
        int len = 0;
        int tail = 0;
        EVP_EncryptUpdate(c, out, &len, in, plain.size());
        EVP_EncryptFinal_ex(c, out + len, &tail);
        EVP_CIPHER_CTX_free(c);
        benchmark::DoNotOptimize(rsaOut);
        benchmark::DoNotOptimize(out);
    }
    EVP_PKEY_free(key);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("floor of BM_SealRequest");
}
BENCHMARK(BM_SealFloorRsaAes);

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
    state.SetLabel("floor: BM_PlainHttpsPost, the same body posted by a bare QNetworkAccessManager");
}
BENCHMARK(BM_SealedCallRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of a call: the same body posted unsealed over HTTPS to the same
// backend by a bare manager, a fixed answer back. The backend closes every
// connection, so each post pays for its own handshake, as a sealed call does.
static void BM_PlainHttpsPost(benchmark::State& state)
{
    kelmtest::LocalBackend& b = backend();
    if (!b.route(QStringLiteral("POST"), QStringLiteral("/bench/plain"), "{}")) {
        state.SkipWithError("no route");
        return;
    }
    QNetworkAccessManager nam;
    QNetworkRequest req(b.url(QStringLiteral("/bench/plain")));
    req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const QByteArray body = QJsonDocument(kBody).toJson(QJsonDocument::Compact);
    int failures = 0;
    for (auto _ : state) {
        QNetworkReply* reply = nam.post(req, body);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        failures += reply->error() == QNetworkReply::NoError && reply->readAll() == "{}" ? 0 : 1;
        delete reply;
    }
    state.counters["failures"] = failures;
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("floor of BM_SealedCallRoundTrip");
}
BENCHMARK(BM_PlainHttpsPost)->Unit(benchmark::kMillisecond)->UseRealTime();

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
