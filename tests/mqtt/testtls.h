// A self-signed certificate for 127.0.0.1, for servers of tests that speak TLS.
#pragma once

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QString>

namespace testtls {

struct Tls
{
    QSslCertificate certificate;
    QSslKey key;
};

// Made by the openssl program in `dir`.
inline bool makeTls(const QString& dir, Tls* tls, int waitMs = 60000)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("openssl"),
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             "key.pem", "-out", "cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
             "subjectAltName=IP:127.0.0.1"});
    if (!p.waitForFinished(waitMs) || p.exitCode() != 0)
        return false;
    QFile key(dir + "/key.pem");
    if (!key.open(QIODevice::ReadOnly))
        return false;
    tls->key = QSslKey(key.readAll(), QSsl::Ec);
    const auto certs = QSslCertificate::fromPath(dir + "/cert.pem");
    tls->certificate = certs.isEmpty() ? QSslCertificate() : certs.first();
    return !tls->key.isNull() && !tls->certificate.isNull();
}

// The server's side of an accepted connection, encrypted when `tls` is given.
inline QSslSocket* serverSocket(qintptr descriptor, const Tls* tls, QObject* parent)
{
    auto* socket = new QSslSocket(parent);
    socket->setSocketDescriptor(descriptor);
    if (tls) {
        socket->setLocalCertificate(tls->certificate);
        socket->setPrivateKey(tls->key);
        socket->startServerEncryption();
    }
    return socket;
}

} // namespace testtls
