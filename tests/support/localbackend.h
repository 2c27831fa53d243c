#pragma once

// Starts the local backend (tests/support/backend/backend.py) as a second
// process on loopback and drives it through its standard input: faults,
// DNS answers, fixed routes, and the log of what it saw.
#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QUrl>
#include <QtGlobal>

namespace kelmtest {

class LocalBackend
{
public:
    struct Options
    {
        QByteArray requestConst1, requestConst2, replyConst1, replyConst2;
        QByteArray webSigningKey;
        QByteArray logSigningKey;
        QString logPrivateKeyFile; // PEM key that opens the log key of a report
        QStringList extraArgs;
    };

    LocalBackend() = default;
    ~LocalBackend() { stop(); }
    LocalBackend(const LocalBackend&) = delete;
    LocalBackend& operator=(const LocalBackend&) = delete;

    // Options with signing constants for the sealed API, and the deployment
    // values that make the program's API client use the same ones.
    static Options sealedApi()
    {
        Options o;
        o.requestConst1 = "rq1";
        o.requestConst2 = "rq2";
        o.replyConst1 = "rp1";
        o.replyConst2 = "rp2";
        return o;
    }
    QJsonObject sealedApiSettings() const
    {
        return {{"apiRequestSignConst1", QString::fromLatin1(m_options.requestConst1)},
                {"apiRequestSignConst2", QString::fromLatin1(m_options.requestConst2)},
                {"apiReplySignConst1", QString::fromLatin1(m_options.replyConst1)},
                {"apiReplySignConst2", QString::fromLatin1(m_options.replyConst2)}};
    }

    bool start(const Options& o = Options())
    {
        m_options = o;
        static int serial = 0;
        const QString dir =
            QDir::tempPath() +
            QStringLiteral("/backend-%1-%2").arg(QCoreApplication::applicationPid()).arg(++serial);
        QStringList args{QStringLiteral(KELM_SUPPORT_DIR "/backend/backend.py"),
                         QStringLiteral("--state-dir"), dir};
        auto add = [&](const char* name, const QByteArray& v) {
            if (!v.isEmpty())
                args << QLatin1String(name) << QString::fromLatin1(v);
        };
        add("--req-const1", o.requestConst1);
        add("--req-const2", o.requestConst2);
        add("--reply-const1", o.replyConst1);
        add("--reply-const2", o.replyConst2);
        add("--web-signing-key", o.webSigningKey);
        add("--log-signing-key", o.logSigningKey);
        add("--log-private-key", o.logPrivateKeyFile.toUtf8());
        args << o.extraArgs;
        m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_proc.start(QStringLiteral("/usr/bin/python3"), args);
        if (!m_proc.waitForStarted(10000))
            return false;
        m_ready = readLine(30000);
        return m_ready.value(QStringLiteral("event")).toString() == QLatin1String("ready");
    }

    void stop()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        m_proc.write("{\"cmd\":\"quit\"}\n");
        m_proc.closeWriteChannel();
        if (!m_proc.waitForFinished(5000)) {
            m_proc.kill();
            m_proc.waitForFinished(5000);
        }
    }

    // Trusts the backend's test CA in this process (Qt ignores SSL_CERT_FILE).
    void trustCa() const
    {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        auto cas = conf.caCertificates();
        cas << QSslCertificate::fromPath(caFile());
        conf.setCaCertificates(cas);
        QSslConfiguration::setDefaultConfiguration(conf);
    }

    int port() const { return m_ready.value(QStringLiteral("port")).toInt(); }
    QString host() const { return m_ready.value(QStringLiteral("host")).toString(); }
    QString baseUrl() const { return m_ready.value(QStringLiteral("base")).toString(); }
    QString httpBaseUrl() const { return m_ready.value(QStringLiteral("httpBase")).toString(); }
    QString dohUrl() const { return m_ready.value(QStringLiteral("dohUrl")).toString(); }
    QString caFile() const { return m_ready.value(QStringLiteral("ca")).toString(); }
    QByteArray publicKeyPem() const
    {
        return m_ready.value(QStringLiteral("publicKey")).toString().toLatin1();
    }
    QUrl url(const QString& path) const { return QUrl(baseUrl() + path); }

    QJsonObject command(const QJsonObject& cmd)
    {
        m_proc.write(QJsonDocument(cmd).toJson(QJsonDocument::Compact) + '\n');
        m_proc.waitForBytesWritten(5000);
        return readLine(10000);
    }

    // kind: close, tls-untrusted (per connection); status, slow, stall, drip,
    // drop, bad-signature, wrong-key, cut, unsigned, big, hang, chunked (per request).
    bool fault(const QString& kind, QJsonObject opts = {})
    {
        opts.insert(QStringLiteral("cmd"), QStringLiteral("fault"));
        opts.insert(QStringLiteral("kind"), kind);
        return command(opts).value(QStringLiteral("ok")).toBool();
    }
    bool clearFaults() { return command({{"cmd", "clearFaults"}}).value(QStringLiteral("ok")).toBool(); }
    bool route(const QString& method, const QString& path, const QByteArray& body, int status = 200,
               const QString& contentType = QStringLiteral("application/json"))
    {
        return command({{"cmd", "route"},
                        {"method", method},
                        {"path", path},
                        {"body", QString::fromUtf8(body)},
                        {"status", status},
                        {"contentType", contentType}})
            .value(QStringLiteral("ok"))
            .toBool();
    }
    // A fixed answer of any bytes, with extra headers (a redirect's Location).
    bool routeBytes(const QString& method, const QString& path, const QByteArray& body, int status = 200,
                    const QJsonObject& headers = {})
    {
        return command({{"cmd", "route"},
                        {"method", method},
                        {"path", path},
                        {"bodyB64", QString::fromLatin1(body.toBase64())},
                        {"status", status},
                        {"contentType", "application/octet-stream"},
                        {"headers", headers}})
            .value(QStringLiteral("ok"))
            .toBool();
    }
    // An HTML page (or any text) with extra headers: cookies, redirects.
    bool page(const QString& path, const QByteArray& html, int status = 200, const QJsonObject& headers = {},
              const QString& contentType = QStringLiteral("text/html; charset=utf-8"))
    {
        return command({{"cmd", "route"},
                        {"method", "*"},
                        {"path", path},
                        {"bodyB64", QString::fromLatin1(html.toBase64())},
                        {"status", status},
                        {"contentType", contentType},
                        {"headers", headers}})
            .value(QStringLiteral("ok"))
            .toBool();
    }
    // Keeps connections open between requests (each request names its
    // connection in the log as "conn").
    bool keepAlive(bool on)
    {
        return command({{"cmd", "keepAlive"}, {"on", on}}).value(QStringLiteral("ok")).toBool();
    }
    bool dnsAnswer(const QString& name, const QJsonArray& answers)
    {
        return command({{"cmd", "dns"}, {"name", name}, {"answers", answers}})
            .value(QStringLiteral("ok"))
            .toBool();
    }
    bool apiReply(const QString& path, const QJsonObject& payload)
    {
        return command({{"cmd", "apiReply"}, {"path", path}, {"payload", payload}})
            .value(QStringLiteral("ok"))
            .toBool();
    }
    // Serves the files of a folder under a URL prefix, with byte ranges
    // unless ignoreRanges (then every ranged GET gets the whole file, 200).
    bool serve(const QString& prefix, const QString& dir, bool ignoreRanges = false)
    {
        return command({{"cmd", "serve"}, {"prefix", prefix}, {"dir", dir}, {"ignoreRanges", ignoreRanges}})
            .value(QStringLiteral("ok"))
            .toBool();
    }
    // Base64 signature of a file by the backend's own signer: form "der" or
    // "raw" with the PEM key file, "foreign" or "rsa" with a fresh key.
    QByteArray sign(const QString& file, const QString& keyFile, const QString& form = QStringLiteral("der"))
    {
        return command({{"cmd", "sign"}, {"file", file}, {"key", keyFile}, {"form", form}})
            .value(QStringLiteral("signature"))
            .toString()
            .toLatin1();
    }
    QJsonArray requests() { return command({{"cmd", "log"}}).value(QStringLiteral("requests")).toArray(); }
    // Only the HTTP requests (not connection events), optionally for one path.
    QList<QJsonObject> httpRequests(const QString& path = QString())
    {
        QList<QJsonObject> out;
        for (const QJsonValue& v : requests()) {
            const QJsonObject o = v.toObject();
            if (o.value(QStringLiteral("event")).toString() == QLatin1String("request") &&
                (path.isEmpty() || o.value(QStringLiteral("path")).toString() == path))
                out << o;
        }
        return out;
    }
    void clearLog() { command({{"cmd", "clearLog"}}); }

private:
    QJsonObject readLine(int timeoutMs)
    {
        while (!m_proc.canReadLine()) {
            if (!m_proc.waitForReadyRead(timeoutMs))
                return {};
        }
        return QJsonDocument::fromJson(m_proc.readLine()).object();
    }

    QProcess m_proc;
    QJsonObject m_ready;
    Options m_options;
};

} // namespace kelmtest
