#pragma once

// Running the real program from a benchmark: a fresh home for each start,
// a local server as its backend and web-UI origin, and its resident memory.
#include "../tests/support/kelmcryptotest.h"
#include "../tests/support/localbackend.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace kelmbench {

// A program's own home, data, config, cache and runtime folders, offscreen.
inline QProcessEnvironment freshEnvironment(const QTemporaryDir& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QFile::setPermissions(home.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return env;
}

inline double residentMiB(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

// The local backend serving as the program's backend and web-UI origin, and
// the deployment file that points the program at it.
struct LocalDeployment
{
    kelmtest::LocalBackend backend;
    QTemporaryDir dir;
    QString file;
    bool ok = false;

    LocalDeployment()
    {
        if (!dir.isValid() || !backend.start())
            return;
        QJsonObject d = kelmtest::testDeployment(backend.publicKeyPem(), QByteArray());
        d.insert(QStringLiteral("backendBaseUrl"), backend.httpBaseUrl());
        d.insert(QStringLiteral("webUiOrigin"), backend.httpBaseUrl());
        d.insert(QStringLiteral("dohResolverUrl"), backend.dohUrl());
        file = dir.filePath(QStringLiteral("deployment.json"));
        ok = kelmtest::writeAll(file, QJsonDocument(d).toJson());
    }

    QString homeUrl() const { return backend.httpBaseUrl() + QStringLiteral("/clientui/kt/home.html"); }
};

} // namespace kelmbench
