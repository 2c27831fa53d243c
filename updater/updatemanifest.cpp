#include "updater/updatemanifest.h"

#include "core/jsonnumber.h"
#include "core/outsidejson.h"
#include "updater/updatekey.h"
#include "updater/updatelimits.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace kelm {
namespace {

// Reads a small file whole; false when it is missing or over the bound.
bool readBounded(const QString& path, QByteArray* out)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxManifestBytes)
        return false;
    *out = f.read(kMaxManifestBytes + 1);
    return out->size() <= kMaxManifestBytes;
}

} // namespace

bool UpdateManifest::verifySignature(const QByteArray& manifestBytes, const QByteArray& signatureText)
{
    const QByteArray signature = QByteArray::fromBase64(signatureText.trimmed());
    if (signature.isEmpty())
        return false;

    BIO* bio = BIO_new_mem_buf(kUpdateManifestPublicKey, -1);
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerifyUpdate(ctx, manifestBytes.constData(), size_t(manifestBytes.size())) == 1 &&
              EVP_DigestVerifyFinal(ctx, reinterpret_cast<const unsigned char*>(signature.constData()),
                                    size_t(signature.size())) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

bool UpdateManifest::parse(const QByteArray& bytes, UpdateManifest* out)
{
    if (!out || bytes.size() > kMaxManifestBytes)
        return false;
    bool isObject = false;
    const QJsonObject o = outsidejson::readObject(bytes, &isObject);
    if (!isObject)
        return false;

    UpdateManifest m;
    const QJsonValue build = o.value(QStringLiteral("buildNumber"));
    m.buildNumber = build.isDouble() ? saturatingInt64(build.toDouble()) : -1;
    m.fullVersion = o.value(QStringLiteral("fullVersion")).toString();
    m.product = o.value(QStringLiteral("product")).toString();
    m.arch = o.value(QStringLiteral("arch")).toString();

    QHash<QString, int> seen;
    const QJsonArray files = o.value(QStringLiteral("files")).toArray();
    for (const QJsonValue& v : files) {
        const QJsonObject f = v.toObject();
        UpdateManifestEntry e;
        e.path = f.value(QStringLiteral("path")).toString();
        e.sha256 = f.value(QStringLiteral("sha256")).toString().toLower();
        const QJsonValue size = f.value(QStringLiteral("size"));
        e.size = size.isDouble() ? saturatingInt64(size.toDouble()) : 0;
        if (e.path.isEmpty() || e.sha256.isEmpty())
            continue;
        e.path = safeRelativePath(e.path);
        // The installed manifest is written by the apply itself, as one more
        // file of the unit: listed as a file too, it would be backed up twice.
        // Names fold case as the other path rules do.
        if (e.path.isEmpty() || e.path.compare(QLatin1String("manifest.json"), Qt::CaseInsensitive) == 0)
            return false;
        // A path listed twice: the later entry wins, so one file is never
        // staged and replaced twice in one run.
        const auto it = seen.constFind(e.path);
        if (it != seen.constEnd()) {
            m.files.removeAt(*it);
            for (int& index : seen) {
                if (index > *it)
                    --index;
            }
        }
        seen.insert(e.path, m.files.size());
        m.files.append(e);
    }
    if (m.fullVersion.isEmpty() || m.files.isEmpty())
        return false;
    *out = m;
    return true;
}

QString UpdateManifest::safeRelativePath(const QString& path)
{
    if (path.isEmpty())
        return {};
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (p.startsWith(QLatin1Char('/')) || p.contains(QLatin1Char(':')))
        return {};
    const QStringList parts = p.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return {};
    for (const QString& part : parts) {
        if (part == QLatin1String("..") || part == QLatin1String("."))
            return {};
    }
    // Backups end in ".bak" and are restored or deleted by the recovery walk:
    // an installed file of that name would not survive the next run.
    if (parts.last().endsWith(QLatin1String(".bak"), Qt::CaseInsensitive))
        return {};
    return parts.join(QLatin1Char('/'));
}

bool UpdateManifest::checkTarget(const UpdateManifest& manifest, QString* reason)
{
    const QString product = QStringLiteral("KelmTool");
    const QString arch = QStringLiteral("x64");
    if (!manifest.product.isEmpty() && manifest.product.compare(product, Qt::CaseInsensitive) != 0) {
        if (reason)
            *reason = QStringLiteral("product=%1 (can %2)").arg(manifest.product, product);
        return false;
    }
    if (!manifest.arch.isEmpty() && manifest.arch.compare(arch, Qt::CaseInsensitive) != 0) {
        if (reason)
            *reason = QStringLiteral("arch=%1 (can %2)").arg(manifest.arch, arch);
        return false;
    }
    return true;
}

QString UpdateManifest::fileSha256(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // OpenSSL's SHA-256 uses the processor's hash instructions: an apply hashes
    // every installed and every new file.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
    QByteArray chunk(1048576, Qt::Uninitialized);
    while (ok) {
        const qint64 n = f.read(chunk.data(), chunk.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = EVP_DigestUpdate(ctx, chunk.constData(), size_t(n)) == 1;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(md), int(len)).toHex())
              : QString();
}

QList<UpdateManifestEntry> UpdateManifest::changedOnDisk(const UpdateManifest& manifest,
                                                         const QString& programFolder)
{
    QList<UpdateManifestEntry> out;
    for (const UpdateManifestEntry& e : manifest.files) {
        if (fileSha256(programFolder + QLatin1Char('/') + e.path) != e.sha256)
            out.append(e);
    }
    return out;
}

QList<UpdateManifestEntry> UpdateManifest::changedSince(const UpdateManifest& newManifest,
                                                        const UpdateManifest& installed)
{
    QHash<QString, QString> known;
    for (const UpdateManifestEntry& e : installed.files)
        known.insert(e.path, e.sha256);
    QList<UpdateManifestEntry> out;
    for (const UpdateManifestEntry& e : newManifest.files) {
        const auto it = known.constFind(e.path);
        if (it == known.constEnd() || *it != e.sha256)
            out.append(e);
    }
    return out;
}

bool UpdateManifest::readInstalled(const QString& programFolder, UpdateManifest* out)
{
    QByteArray bytes;
    return readBounded(programFolder + QStringLiteral("/manifest.json"), &bytes) && parse(bytes, out);
}

bool UpdateManifest::readConfig(const QString& programFolder, QString* manifestUrl, QString* baseUrl)
{
    QByteArray bytes;
    if (!readBounded(programFolder + QStringLiteral("/updater.conf"), &bytes))
        return false;
    const QJsonObject o = outsidejson::readObject(bytes);
    const QString manifest = o.value(QStringLiteral("manifestUrl")).toString();
    QString base = o.value(QStringLiteral("baseUrl")).toString();
    if (manifest.isEmpty())
        return false;
    if (!base.isEmpty() && !base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    if (base.isEmpty()) {
        const int slash = manifest.lastIndexOf(QLatin1Char('/'));
        base = slash > 0 ? manifest.left(slash + 1) : manifest;
    }
    if (manifestUrl)
        *manifestUrl = manifest;
    if (baseUrl)
        *baseUrl = base;
    return true;
}

} // namespace kelm
