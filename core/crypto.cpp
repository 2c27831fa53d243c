/*
 * Wraps OpenSSL for AES-CBC encryption and decryption, RSA public-key encryption with OAEP or
 * PKCS#1 v1.5 padding, and random alphanumeric strings. Every OpenSSL object is held by a
 * unique_ptr with its matching free function. Every failure throws CryptoError, most carrying the
 * text of a queued OpenSSL error; the queue is cleared before each operation so that text belongs
 * to it. Encryption results come back as base64, while aesCbcDecrypt takes and returns raw bytes.
 * RSA keys arrive as PEM text and pass through a small shared cache before use.
 */
#include "core/crypto.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace kelm::crypto {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kAlphabetSize = 62;

struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree
{
    void operator()(BIO* b) const { BIO_free(b); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// The message must hold %1, which receives the oldest queued OpenSSL error.
[[noreturn]] void fail(const char* message)
{
    throw CryptoError(QString::fromLatin1(message).arg(opensslErrorText()));
}

// The key size picks the variant: a 24-byte key with a 16-byte IV gives AES-192-CBC; any other key
// size, or an IV that is not 16 bytes long, throws before OpenSSL is called.
const EVP_CIPHER* aesFor(const QByteArray& key, const QByteArray& iv)
{
    if (iv.size() == 16) {
        switch (key.size()) {
        case 16:
            return EVP_aes_128_cbc();
        case 24:
            return EVP_aes_192_cbc();
        case 32:
            return EVP_aes_256_cbc();
        default:
            break;
        }
    }
    throw CryptoError(QStringLiteral("AES key must be 16/24/32 bytes and iv 16 bytes"));
}

const unsigned char* bytes(const QByteArray& a)
{
    return reinterpret_cast<const unsigned char*>(a.constData());
}

// Reads the first "PUBLIC KEY" block, skipping blocks of other types. Newer
// library versions also take a bare PKCS#1 "RSA PUBLIC KEY" block there; only
// a SubjectPublicKeyInfo is accepted here.
Pkey readPublicKey(const QByteArray& pem)
{
    Bio bio(BIO_new_mem_buf(pem.constData(), pem.size()));
    if (!bio)
        throw CryptoError(QStringLiteral("BIO_new_mem_buf failed"));
    // Each pass reads one block and frees its name, header and data before moving on. Running out
    // of blocks makes PEM_read_bio fail and throws, and a matching block that does not decode
    // throws too.
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1)
            fail("PEM_read_bio_PUBKEY failed: %1");
        const bool match = std::strcmp(name, PEM_STRING_PUBLIC) == 0;
        Pkey key;
        if (match) {
            const unsigned char* p = data;
            key.reset(d2i_PUBKEY(nullptr, &p, len));
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!match)
            continue;
        if (!key)
            fail("PEM_read_bio_PUBKEY failed: %1");
        return key;
    }
}

// Parsing the PEM text costs several RSA operations, and the same few key
// texts come back for the life of the process: each is parsed once and the key
// shared. A parsed key is only read afterwards, which any thread may do.
std::shared_ptr<EVP_PKEY> publicKeyFor(const QByteArray& pem)
{
    // Eight keys at most; a full cache is emptied wholesale rather than trimmed, and keys already
    // handed out stay alive through their shared_ptr.
    constexpr int kMaxCachedKeys = 8;
    static QMutex lock;
    static QHash<QByteArray, std::shared_ptr<EVP_PKEY>> cache;
    {
        QMutexLocker l(&lock);
        const auto it = cache.constFind(pem);
        if (it != cache.constEnd())
            return it.value();
    }
    // Parsing happens outside the lock, so two threads may parse the same text at once, and the
    // later insert replaces the earlier entry; a parse that throws caches nothing.
    std::shared_ptr<EVP_PKEY> key(readPublicKey(pem).release(), PkeyFree());
    QMutexLocker l(&lock);
    if (cache.size() >= kMaxCachedKeys)
        cache.clear();
    cache.insert(pem, key);
    return key;
}

QByteArray rsaEncryptWith(const QByteArray& plaintext, const QByteArray& pem, bool oaep)
{
    ERR_clear_error();
    const std::shared_ptr<EVP_PKEY> key = publicKeyFor(pem);
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx)
        throw CryptoError(QStringLiteral("EVP_PKEY_CTX_new failed"));
    if (EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) <= 0)
        fail(oaep ? "RSA-OAEP encrypt init failed: %1" : "RSA encrypt init failed: %1");
    // A first call with a null buffer asks for the output size; the second fills the buffer and
    // may report fewer bytes, hence the resize.
    size_t outLen = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, bytes(plaintext), size_t(plaintext.size())) <= 0)
        fail(oaep ? "RSA-OAEP encrypt (size) failed: %1" : "RSA encrypt (size) failed: %1");
    QByteArray out(int(outLen), Qt::Uninitialized);
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, bytes(plaintext),
                         size_t(plaintext.size())) <= 0)
        fail(oaep ? "RSA-OAEP encrypt failed: %1" : "RSA encrypt failed: %1");
    out.resize(int(outLen));
    return out.toBase64();
}

} // namespace

struct AesCbcEncryptor::Context
{
    CipherCtx ctx;
};

AesCbcEncryptor::AesCbcEncryptor(const QByteArray& key, const QByteArray& iv)
    : m_context(std::make_unique<Context>()), m_key(key), m_iv(iv)
{
    // Bad key or IV sizes throw here, before any OpenSSL cipher context is created; key and IV are
    // kept for every later encrypt call.
    const EVP_CIPHER* cipher = aesFor(key, iv);
    ERR_clear_error();
    m_context->ctx.reset(EVP_CIPHER_CTX_new());
    if (!m_context->ctx || EVP_EncryptInit_ex(m_context->ctx.get(), cipher, nullptr, bytes(key), bytes(iv)) != 1)
        fail("EVP_EncryptInit failed: %1");
}

AesCbcEncryptor::~AesCbcEncryptor() = default;

QByteArray AesCbcEncryptor::encrypt(const QByteArray& plaintext)
{
    // Every call starts over from the stored IV, so equal plaintexts give equal output and no call
    // depends on the one before.
    EVP_CIPHER_CTX* ctx = m_context->ctx.get();
    ERR_clear_error();
    // A new IV only: the key schedule made at construction stays.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, bytes(m_iv)) != 1)
        fail("EVP_EncryptInit failed: %1");
    // Padding adds one to sixteen bytes, so 32 spare bytes are enough: 20 bytes of plaintext
    // become 32 of ciphertext and 44 base64 characters.
    QByteArray out(plaintext.size() + 32, Qt::Uninitialized);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int n = 0;
    if (EVP_EncryptUpdate(ctx, o, &n, bytes(plaintext), plaintext.size()) != 1)
        fail("EVP_EncryptUpdate failed: %1");
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx, o + n, &tail) != 1)
        fail("EVP_EncryptFinal failed: %1");
    out.resize(n + tail);
    return out.toBase64();
}

// A one-off encryptor, for callers that encrypt a single message with one key and IV.
QByteArray aesCbcEncrypt(const QByteArray& plaintext, const QByteArray& key, const QByteArray& iv)
{
    return AesCbcEncryptor(key, iv).encrypt(plaintext);
}

QByteArray aesCbcDecrypt(const QByteArray& ciphertext, const QByteArray& key, const QByteArray& iv)
{
    const EVP_CIPHER* cipher = aesFor(key, iv);
    ERR_clear_error();
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, bytes(key), bytes(iv)) != 1)
        fail("EVP_DecryptInit failed: %1");
    // Decryption may write up to a block beyond the input length; 32 spare bytes cover that, and
    // the resize keeps only what was written.
    QByteArray out(ciphertext.size() + 32, Qt::Uninitialized);
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int n = 0;
    if (EVP_DecryptUpdate(ctx.get(), o, &n, bytes(ciphertext), ciphertext.size()) != 1)
        fail("EVP_DecryptUpdate failed: %1");
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), o + n, &tail) != 1)
        fail("EVP_DecryptFinal failed (bad key/padding): %1");
    out.resize(n + tail);
    return out;
}

QByteArray rsaOaepEncrypt(const QByteArray& plaintext, const QByteArray& publicKeyPem)
{
    return rsaEncryptWith(plaintext, publicKeyPem, true);
}

QByteArray rsaEncrypt(const QByteArray& plaintext, const QByteArray& publicKeyPem)
{
    return rsaEncryptWith(plaintext, publicKeyPem, false);
}

QByteArray randomAlnum(int n)
{
    // Zero or negative lengths give empty output without touching the random generator.
    if (n <= 0)
        return {};
    ERR_clear_error();
    QByteArray raw(n, Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), n) != 1)
        fail("RAND_bytes failed: %1");
    // Each random byte picks a character by its value mod 62: byte 200 gives index 14, which is
    // 'O'.
    for (char& c : raw)
        c = kAlphabet[static_cast<unsigned char>(c) % kAlphabetSize];
    return raw;
}

QString opensslErrorText()
{
    // The zeroed buffer keeps the text terminated; at most 255 characters of it are kept.
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return QString::fromLatin1(buf);
}

} // namespace kelm::crypto
