#pragma once

// A private program folder for tests of the updater's side: the updater, its
// configuration and manifests live in a temporary folder instead of build/bin.
#include "net/selfupdate.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

namespace kelmtest {

class ProgramFolder
{
public:
    ProgramFolder() { kelm::selfupdate::setProgramFolder(m_dir.path()); }
    ~ProgramFolder() { kelm::selfupdate::setProgramFolder(QString()); }

    QString path() const { return m_dir.path(); }
    QString file(const QString& name) const { return m_dir.path() + QLatin1Char('/') + name; }
    bool write(const QString& name, const QByteArray& data) const
    {
        QFile f(file(name));
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
    }
    // "updater.conf" naming the remote manifest.
    bool configure(const QString& manifestUrl) const
    {
        return write(QStringLiteral("updater.conf"),
                     QJsonDocument(QJsonObject{{QStringLiteral("manifestUrl"), manifestUrl}}).toJson());
    }

private:
    QTemporaryDir m_dir;
};

} // namespace kelmtest
