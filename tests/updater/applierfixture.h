/*
 * Pairs a temporary update site with a temporary program folder. The constructor has the local
 * backend serve the site folder under the prefix, so publishing only has to write files. publish
 * and publishRaw put the files, manifest.json and its signature on the site, while install and
 * configure fill the program folder with the old files and updater.conf. The backend is held by
 * reference and must outlive the site.
 */
#pragma once

// A program folder of an old version and an update site of a new one, served
// by the local backend, for tests that run an apply.
#include "../support/localbackend.h"
#include "updatertestutil.h"

#include <QTemporaryDir>

namespace kelmtest {

class UpdateSite
{
public:
    explicit UpdateSite(LocalBackend& backend, const QString& prefix = QStringLiteral("/upd/"))
        : m_backend(backend), m_prefix(prefix)
    {
        m_backend.serve(prefix, m_site.path());
    }

    QString dir() const { return m_site.path(); }
    QString prog() const { return m_prog.path(); }
    QString manifestUrl(bool https = true) const
    {
        return (https ? m_backend.baseUrl() : m_backend.httpBaseUrl()) + m_prefix + "manifest.json";
    }

    // Publishes a version: its files, its manifest and the manifest's signature.
    bool publish(const FileSet& files, const QString& version, qint64 build = -1,
                 const QJsonObject& extra = {})
    {
        m_manifest = manifestFor(files, version, build, extra);
        return publishRaw(files, m_manifest);
    }
    // The signature is made with the test private key in the given form and stored with a trailing
    // CRLF. An empty signature or a failed write returns false, yet m_manifest already holds the
    // new manifest.
    bool publishRaw(const FileSet& files, const QByteArray& manifest,
                    const QString& form = QStringLiteral("der"))
    {
        m_manifest = manifest;
        if (!writeFileSet(dir(), files) || !writeFile(dir() + "/manifest.json", manifest))
            return false;
        const QByteArray sig =
            m_backend.sign(dir() + "/manifest.json",
                           QStringLiteral(KELM_SUPPORT_DIR "/updatekeys/test-update-private.pem"), form);
        return !sig.isEmpty() && writeFile(dir() + "/manifest.json.sig", sig + "\r\n");
    }
    QByteArray manifest() const { return m_manifest; }

    bool install(const FileSet& files) const { return writeFileSet(prog(), files); }
    bool configure(const QString& manifestUrl, const QString& baseUrl = QString()) const
    {
        QJsonObject o{{"manifestUrl", manifestUrl}};
        if (!baseUrl.isEmpty())
            o.insert("baseUrl", baseUrl);
        return writeFile(prog() + "/updater.conf", QJsonDocument(o).toJson());
    }

private:
    LocalBackend& m_backend;
    QString m_prefix;
    QTemporaryDir m_site;
    QTemporaryDir m_prog;
    QByteArray m_manifest;
};

} // namespace kelmtest
