/*
 * Runs the Python helper kelmcrypto.py from the support folder as a child process and wraps its
 * results for tests. Key pairs come from its genkey command and are read back from the files it
 * leaves in the folder. Encrypted logs go through its decrypt-log command, whose JSON output is
 * parsed and reduced to line texts. Deployment settings are built as a JSON object, made current
 * in this process and saved to a file.
 */
#pragma once

// Test side of the independent format checks: runs tests/support/kelmcrypto.py
// (Debian python3 + python3-cryptography) and makes key pairs and deployment
// settings for a test.
#include "core/deployment.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace kelmtest {

// ok is true only when the script started, finished within the timeout, exited normally and
// returned 0; any earlier failure leaves exitCode at -1 and out and err empty.
struct PyResult
{
    bool ok = false;
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// The timeout applies separately to starting and to finishing. Input goes to the script's standard
// input, which is then closed so the script sees end of input; a script still running at the
// timeout is killed and the default result returned.
inline PyResult runKelmCrypto(const QStringList& args, const QByteArray& input = {}, int timeoutMs = 60000)
{
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"),
            QStringList{QStringLiteral(KELM_SUPPORT_DIR "/kelmcrypto.py")} + args);
    PyResult r;
    if (!p.waitForStarted(timeoutMs))
        return r;
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    // A crash gives -1, so ok stays false even when the reported code would be 0.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    r.ok = r.exitCode == 0;
    return r;
}

inline QJsonObject parseObject(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}

struct KeyPair
{
    QString privatePath;
    QByteArray privatePem;
    QByteArray publicPem;
    // Only the public key is checked: a pair whose private file could not be read still counts as
    // valid.
    bool isValid() const { return !publicPem.isEmpty(); }
};

inline QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeAll(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// A fresh RSA-2048 pair in dir.
inline KeyPair generateKeyPair(const QString& dir)
{
    KeyPair k;
    // On failure the pair stays empty and isValid() is false.
    if (!runKelmCrypto({QStringLiteral("genkey"), dir}).ok)
        return k;
    k.privatePath = dir + QStringLiteral("/private.pem");
    k.privatePem = readAll(k.privatePath);
    k.publicPem = readAll(dir + QStringLiteral("/public.pem"));
    return k;
}

// A log file decrypted with the pair's private key: {"headers", "end", "lines", "bad"}.
inline QJsonObject decryptLog(const KeyPair& keys, const QString& path)
{
    const PyResult r =
        runKelmCrypto({QStringLiteral("decrypt-log"), QStringLiteral("--private"), keys.privatePath, path});
    // A failure is only logged with the script's stderr; stdout is still parsed, and invalid or
    // empty JSON yields an empty object.
    if (!r.ok)
        qWarning("decrypt-log: %s", r.err.constData());
    return parseObject(r.out);
}

inline QStringList logTexts(const QJsonObject& log)
{
    QStringList out;
    // A missing "lines" array gives an empty list; an entry without "text" adds an empty string.
    for (const QJsonValue& v : log.value(QStringLiteral("lines")).toArray())
        out << v.toObject().value(QStringLiteral("text")).toString();
    return out;
}

// Deployment settings with test signing constants (of the production lengths)
// and the given public keys, written to path and made current in this process.
inline QJsonObject testDeployment(const QByteArray& backendPem, const QByteArray& logPem)
{
    QJsonObject o;
    o.insert(kelm::DeploymentSettings::BackendPublicKey, QString::fromLatin1(backendPem));
    o.insert(kelm::DeploymentSettings::LogPublicKey, QString::fromLatin1(logPem));
    o.insert(kelm::DeploymentSettings::ApiRequestSignConst1, QStringLiteral("test-req-const-17"));
    o.insert(kelm::DeploymentSettings::ApiRequestSignConst2, QStringLiteral("req#two_9"));
    o.insert(kelm::DeploymentSettings::ApiReplySignConst1, QStringLiteral("rep!one.9"));
    o.insert(kelm::DeploymentSettings::ApiReplySignConst2, QStringLiteral("r2-5x"));
    return o;
}

inline bool useDeployment(const QJsonObject& o, const QString& path)
{
    // The settings become current before the write, so they stay in effect even when the file
    // write fails and false is returned.
    kelm::setDeployment(kelm::DeploymentSettings(o));
    return writeAll(path, QJsonDocument(o).toJson());
}

} // namespace kelmtest
