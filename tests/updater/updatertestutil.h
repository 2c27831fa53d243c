/*
 * Builds fixtures for the updater tests and inspects folders after an update. signManifest hashes
 * manifest bytes with SHA-256, signs them with the test private key or a freshly generated foreign
 * key, and returns Base64 of either the DER signature or a raw 64-byte r and s form. manifestFor
 * turns a FileSet into JSON listing each file's path, size and SHA-256 hex, and writeFileSet lays
 * the same set out on disk. differing and allFiles then report which files no longer match and
 * what is present.
 */
#pragma once

// Shared by the updater's tests: manifests signed with the test key pair
// (whose private half lives only here), program folders of an old and a new
// version, and file helpers.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>

#include <openssl/bio.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace kelmtest {

// Der and RawRS both sign with the test key and differ only in encoding. ForeignKey signs with a
// new P-256 key and Rsa with a new 2048-bit RSA key, so neither signature comes from the test key
// pair.
enum class SigForm { Der, RawRS, ForeignKey, Rsa };

// The path is fixed at compile time through KELM_SUPPORT_DIR. The result is nullptr if the file
// cannot be opened or parsed, and the caller owns the key and must free it with EVP_PKEY_free.
inline EVP_PKEY* testSigningKey()
{
    QFile f(QStringLiteral(KELM_SUPPORT_DIR "/updatekeys/test-update-private.pem"));
    if (!f.open(QIODevice::ReadOnly))
        return nullptr;
    const QByteArray pem = f.readAll();
    BIO* bio = BIO_new_mem_buf(pem.constData(), pem.size());
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

// Base64 text of a signature over SHA-256 of the exact bytes.
inline QByteArray signManifest(const QByteArray& data, SigForm form = SigForm::Der)
{
    EVP_PKEY* key = nullptr;
    switch (form) {
    case SigForm::Der:
    case SigForm::RawRS:
        key = testSigningKey();
        break;
    case SigForm::ForeignKey:
        key = EVP_EC_gen("P-256");
        break;
    case SigForm::Rsa:
        key = EVP_RSA_gen(2048);
        break;
    }
    // A key that failed to load or generate gives an empty result.
    if (!key)
        return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    QByteArray sig;
    // The first EVP_DigestSign call, with a null buffer, only reports the largest possible length
    // in len. The second call writes the signature and sets len to its real size, which for an
    // ECDSA DER signature can be smaller, hence the second resize.
    if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.constData()),
                       size_t(data.size())) == 1) {
        sig.resize(int(len));
        if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(data.constData()),
                           size_t(data.size())) == 1)
            sig.resize(int(len));
        else
            sig.clear();
    }
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    // RawRS re-encodes the DER signature as r and then s, each left-padded to 32 bytes, so the
    // result is always 64 bytes whatever the DER length was.
    if (form == SigForm::RawRS && !sig.isEmpty()) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.constData());
        ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, sig.size());
        QByteArray raw(64, '\0');
        BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
        ECDSA_SIG_free(es);
        sig = raw;
    }
    // Any signing failure leaves sig empty, and the Base64 of empty bytes is also empty.
    return sig.toBase64();
}

inline QString sha256Hex(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

inline bool writeFile(const QString& path, const QByteArray& data)
{
    // Parent folders are created first so that nested manifest paths can be written. The result is
    // true only if every byte was written.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    // The "<missing>" marker stands in for empty bytes, so a missing file never compares equal to
    // an expected empty file in differing.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// One version of the program: manifest path -> content.
using FileSet = QMap<QString, QByteArray>;

// files is a QMap, so entries come out sorted by path. A negative build leaves out buildNumber.
// The fixed keys overwrite same-named keys in extra, and other keys in extra pass through
// unchanged.
inline QByteArray manifestFor(const FileSet& files, const QString& version, qint64 build = -1,
                              const QJsonObject& extra = {})
{
    QJsonArray list;
    for (auto it = files.begin(); it != files.end(); ++it)
        list.append(QJsonObject{
            {"path", it.key()}, {"size", double(it.value().size())}, {"sha256", sha256Hex(it.value())}});
    QJsonObject o = extra;
    o.insert("fullVersion", version);
    if (build >= 0)
        o.insert("buildNumber", double(build));
    o.insert("product", "KelmTool");
    o.insert("arch", "x64");
    o.insert("files", list);
    return QJsonDocument(o).toJson();
}

// Writing stops at the first file that fails, so a false result can leave the earlier files on
// disk.
inline bool writeFileSet(const QString& dir, const FileSet& files)
{
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (!writeFile(dir + '/' + it.key(), it.value()))
            return false;
    }
    return true;
}

// Paths of the set whose file in dir differs (or is missing).
inline QStringList differing(const QString& dir, const FileSet& files)
{
    QStringList out;
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (readFile(dir + '/' + it.key()) != it.value())
            out << it.key();
    }
    return out;
}

// Every file below dir (relative paths), hidden ones included.
inline QStringList allFiles(const QString& dir)
{
    QStringList out;
    QStringList todo{dir};
    while (!todo.isEmpty()) {
        const QDir d(todo.takeFirst());
        for (const QFileInfo& fi : d.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
            // Real folders are queued for a breadth-first walk. A symlink to a folder is listed as
            // an entry and not followed.
            if (fi.isDir() && !fi.isSymLink())
                todo << fi.filePath();
            else
                out << QDir(dir).relativeFilePath(fi.filePath());
        }
    }
    // Sorting makes the list independent of enumeration order, so it can be compared with an
    // expected list.
    out.sort();
    return out;
}

} // namespace kelmtest
