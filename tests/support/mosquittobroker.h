#pragma once

// A real mosquitto broker for tests: loopback only, ports picked free, a TLS
// WebSocket listener with certificates made at test time, a plain listener
// (mosquitto 2.0 will not start with a WebSocket listener alone, and the
// publishing helper uses it), per-user passwords and topic rules.
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPasswordDigestor>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QVector>

#include <functional>
#include <memory>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

namespace kelmtest {

class MosquittoBroker
{
public:
    struct User
    {
        QString name;
        QString password;
        QStringList read;  // topic patterns the user may subscribe to
        QStringList write; // topic patterns the user may publish to
    };
    // Which certificate the WebSocket listener shows. Plain: none; the
    // listener is reached through a front that holds the certificate (the
    // local backend's /mqtt relay).
    enum class Cert { TrustedCa, UntrustedCa, SelfSigned, Plain };
    // When the topic rules are checked. OnDelivery: a password file and an
    // ACL file; the broker grants every subscription and delivers only what
    // the rules allow. OnSubscribe: the dynamic security plugin, which
    // refuses a subscription outside them (SUBACK 0x80) and lets allowRead()
    // widen them on the running broker.
    enum class Rules { OnDelivery, OnSubscribe };

    MosquittoBroker() : m_dir(QDir::tempPath() + QStringLiteral("/mosquitto-XXXXXX")) {}
    ~MosquittoBroker() { stop(); }

    // Writes the certificates and configuration, then starts the broker.
    bool start(const QVector<User>& users, Cert cert = Cert::TrustedCa, Rules rules = Rules::OnDelivery)
    {
        if (!m_dir.isValid())
            return fail(QStringLiteral("no temporary folder"));
        m_tls = cert != Cert::Plain;
        m_rules = rules;
        if (m_tls && !makeCertificates(cert))
            return false;
        if (!(rules == Rules::OnSubscribe ? writeDynamicSecurity(users) : writeAccessFiles(users)))
            return false;
        // A port picked free may be taken before the broker binds it; the
        // broker has no way to bind one of its own choosing and report it
        // (port 0 means a local socket), so it picks again.
        for (int attempt = 1;; ++attempt) {
            m_wssPort = m_pickPort();
            m_plainPort = m_pickPort();
            if (!m_wssPort || !m_plainPort)
                return fail(QStringLiteral("no free port"));
            if (!writeConfig())
                return false;
            if (launch())
                return true;
            if (attempt == 5 || !m_launchLog.contains(kBindFailure))
                return false;
        }
    }

    // start() and trust the test CA in this process.
    bool startTrusted(const QVector<User>& users, Rules rules = Rules::OnDelivery)
    {
        if (!start(users, Cert::TrustedCa, rules))
            return false;
        trustTestCa(caCertificate());
        return true;
    }

    // Starts again on the same ports after stop() or kill().
    bool restart() { return launch(); }

    void stop()
    {
        if (!m_proc)
            return;
        resume();
        m_proc->terminate();
        if (!m_proc->waitForFinished(5000)) {
            m_proc->kill();
            m_proc->waitForFinished(5000);
        }
        m_proc.reset();
    }
    // Dies at once, as on a crash: no close frames, no goodbyes.
    void kill()
    {
        if (!m_proc)
            return;
        m_proc->kill();
        m_proc->waitForFinished(5000);
        m_proc.reset();
    }
    // A stopped broker keeps its sockets open but answers nothing.
    void pause()
    {
        if (m_proc)
            ::kill(pid_t(m_proc->processId()), SIGSTOP);
    }
    void resume()
    {
        if (m_proc)
            ::kill(pid_t(m_proc->processId()), SIGCONT);
    }

    bool publish(const QString& topic, const QByteArray& payload, const QString& user,
                 const QString& password, int qos = 1)
    {
        QProcess p;
        p.start(QStringLiteral("mosquitto_pub"),
                {"-h", "127.0.0.1", "-p", QString::number(m_plainPort), "-u", user, "-P", password, "-t",
                 topic, "-q", QString::number(qos), "-s"});
        if (!p.waitForStarted(5000))
            return fail(QStringLiteral("mosquitto_pub did not start"));
        p.write(payload);
        p.closeWriteChannel();
        if (!p.waitForFinished(10000) || p.exitCode() != 0)
            return fail(QStringLiteral("mosquitto_pub failed: ") +
                        QString::fromLocal8Bit(p.readAllStandardError()));
        return true;
    }

    // Lets the user subscribe to the pattern (Rules::OnSubscribe). The broker
    // ends the user's sessions, so that they come back under the new rules.
    bool allowRead(const QString& user, const QString& pattern)
    {
        return run("mosquitto_ctrl",
                   {"-h", "127.0.0.1", "-p", QString::number(m_plainPort), "-u", kAdmin, "-P",
                    m_adminPassword, "dynsec", "addRoleACL", user, "subscribePattern", pattern, "allow"});
    }

    // Takes the pattern back from the user (Rules::OnSubscribe); the user's
    // sessions end, as with allowRead().
    bool denyRead(const QString& user, const QString& pattern)
    {
        return run("mosquitto_ctrl",
                   {"-h", "127.0.0.1", "-p", QString::number(m_plainPort), "-u", kAdmin, "-P",
                    m_adminPassword, "dynsec", "removeRoleACL", user, "subscribePattern", pattern});
    }

    // Where start() takes its ports from; a test can hand it a taken one.
    void setPortPicker(std::function<quint16()> pick) { m_pickPort = std::move(pick); }
    static quint16 freePort()
    {
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost, 0))
            return 0;
        return server.serverPort();
    }

    quint16 wssPort() const { return m_wssPort; }
    quint16 plainPort() const { return m_plainPort; }
    QString wssUrl() const { return QStringLiteral("wss://127.0.0.1:%1/mqtt").arg(m_wssPort); }
    // The test CA; trust it with trustTestCa() to accept the TrustedCa broker.
    QSslCertificate caCertificate() const
    {
        const auto list = QSslCertificate::fromPath(path("ca.crt"));
        return list.isEmpty() ? QSslCertificate() : list.first();
    }
    QString errorText() const { return m_error; }
    QString log() const
    {
        QFile f(path("mosquitto.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
    }

    // Qt 5.15 ignores SSL_CERT_FILE: trust the CA in this process through the
    // default configuration instead.
    static void trustTestCa(const QSslCertificate& ca)
    {
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        auto cas = conf.caCertificates();
        if (!cas.contains(ca))
            cas << ca;
        conf.setCaCertificates(cas);
        QSslConfiguration::setDefaultConfiguration(conf);
    }

private:
    static constexpr const char* kAdmin = "dynsec-admin";
    // What mosquitto logs when a listener's port is taken: the plain
    // listener says so, the WebSocket one only that it failed.
    static inline const QRegularExpression kBindFailure{
        QStringLiteral("Address already in use|Unable to create websockets listener")};

    QString path(const char* name) const { return m_dir.path() + QLatin1Char('/') + QLatin1String(name); }

    bool fail(const QString& text)
    {
        m_error = text;
        return false;
    }

    bool run(const QString& program, const QStringList& args)
    {
        QProcess p;
        p.setWorkingDirectory(m_dir.path());
        p.start(program, args);
        if (!p.waitForStarted(10000) || !p.waitForFinished(30000) || p.exitCode() != 0)
            return fail(program + QStringLiteral(" failed: ") +
                        QString::fromLocal8Bit(p.readAllStandardError()));
        return true;
    }

    bool writeFile(const char* name, const QByteArray& content)
    {
        QFile f(path(name));
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
            return fail(QStringLiteral("cannot write ") + f.fileName());
        return true;
    }

    bool makeCa(const QString& key, const QString& crt, const QString& cn)
    {
        return run("openssl",
                   {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=" + cn, "-addext",
                    "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    }

    bool makeCertificates(Cert cert)
    {
        const QString san = QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost");
        if (!makeCa("ca.key", "ca.crt", "Kelm Test CA"))
            return false;
        if (cert == Cert::SelfSigned) {
            return run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key", "-out",
                                   "server.crt", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", san});
        }
        QString signer = "ca";
        if (cert == Cert::UntrustedCa) {
            signer = "other";
            if (!makeCa("other.key", "other.crt", "Kelm Other CA"))
                return false;
        }
        if (!writeFile("server.ext",
                       (san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n").toUtf8()))
            return false;
        return run("openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                               "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"}) &&
               run("openssl",
                   {"x509", "-req", "-in", "server.csr", "-CA", signer + ".crt", "-CAkey", signer + ".key",
                    "-CAcreateserial", "-out", "server.crt", "-days", "2", "-extfile", "server.ext"});
    }

    bool writeAccessFiles(const QVector<User>& users)
    {
        QByteArray acl;
        QFile::remove(path("passwd"));
        for (const User& u : users) {
            QStringList args{"-b", path("passwd"), u.name, u.password};
            if (!QFile::exists(path("passwd")))
                args.prepend("-c");
            if (!run("mosquitto_passwd", args))
                return false;
            acl += "user " + u.name.toUtf8() + "\n";
            for (const QString& t : u.read)
                acl += "topic read " + t.toUtf8() + "\n";
            for (const QString& t : u.write)
                acl += "topic write " + t.toUtf8() + "\n";
            acl += "\n";
        }
        return writeFile("acl", acl);
    }

    // The plugin's own file: one role per user, holding the user's rules,
    // and an administrator for allowRead().
    bool writeDynamicSecurity(const QVector<User>& users)
    {
        auto acl = [](const char* type, const QString& topic) {
            return QJsonObject{{"acltype", type}, {"topic", topic}, {"allow", true}};
        };
        m_adminPassword = QString::number(QRandomGenerator::global()->generate64(), 36);
        const QString control = QStringLiteral("$CONTROL/dynamic-security/#");
        QJsonArray clients{dynamicClient(kAdmin, m_adminPassword)};
        QJsonArray roles{QJsonObject{
            {"rolename", kAdmin},
            {"acls", QJsonArray{acl("publishClientSend", control), acl("publishClientReceive", control),
                                acl("subscribePattern", control)}}}};
        for (const User& u : users) {
            clients << dynamicClient(u.name, u.password);
            QJsonArray acls;
            for (const QString& t : u.read)
                acls << acl("subscribePattern", t);
            for (const QString& t : u.write)
                acls << acl("publishClientSend", t);
            roles << QJsonObject{{"rolename", u.name}, {"acls", acls}};
        }
        const QJsonObject defaults{{"publishClientSend", false},
                                   {"publishClientReceive", true},
                                   {"subscribe", false},
                                   {"unsubscribe", true}};
        const QJsonObject doc{{"clients", clients}, {"roles", roles}, {"defaultACLAccess", defaults}};
        return writeFile("dynsec.json", QJsonDocument(doc).toJson());
    }

    // A client in the plugin's file, with its own role; the password is
    // stored as the plugin checks it: PBKDF2-SHA512 over a random salt.
    static QJsonObject dynamicClient(const QString& name, const QString& password)
    {
        QByteArray salt(12, Qt::Uninitialized);
        for (char& c : salt)
            c = char(QRandomGenerator::global()->bounded(256));
        const int iterations = 101;
        const QByteArray hash = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha512,
                                                                   password.toUtf8(), salt, iterations, 64);
        return QJsonObject{{"username", name},
                           {"password", QString::fromLatin1(hash.toBase64())},
                           {"salt", QString::fromLatin1(salt.toBase64())},
                           {"iterations", iterations},
                           {"roles", QJsonArray{QJsonObject{{"rolename", name}}}}};
    }

    bool writeConfig()
    {
        const passwd* pw = ::getpwuid(::getuid());
        QByteArray conf;
        conf += "user " + QByteArray(pw ? pw->pw_name : "nobody") + "\n";
        conf += "persistence false\n";
        conf += "log_dest file " + path("mosquitto.log").toUtf8() + "\nlog_type all\n";
        conf += "allow_anonymous false\n";
        if (m_rules == Rules::OnSubscribe) {
            // Found on the library path, whatever the machine's architecture.
            conf += "plugin mosquitto_dynamic_security.so\n";
            conf += "plugin_opt_config_file " + path("dynsec.json").toUtf8() + "\n";
        } else {
            conf += "password_file " + path("passwd").toUtf8() + "\n";
            conf += "acl_file " + path("acl").toUtf8() + "\n";
        }
        conf += "listener " + QByteArray::number(m_plainPort) + " 127.0.0.1\n";
        conf += "listener " + QByteArray::number(m_wssPort) + " 127.0.0.1\n";
        // Without it the WebSocket listener binds every interface, whatever
        // address it is given.
        conf += "socket_domain ipv4\n";
        conf += "protocol websockets\n";
        if (m_tls) {
            conf += "certfile " + path("server.crt").toUtf8() + "\n";
            conf += "keyfile " + path("server.key").toUtf8() + "\n";
        }
        return writeFile("mosquitto.conf", conf);
    }

    // Ready once mosquitto logs that it runs, which it does only after every
    // listener is bound: a port answering could be another process's.
    bool launch()
    {
        const int logStart = log().size();
        m_launchLog.clear();
        m_proc = std::make_unique<QProcess>();
        m_proc->setProcessChannelMode(QProcess::MergedChannels);
        m_proc->start(QStringLiteral("/usr/sbin/mosquitto"), {"-c", path("mosquitto.conf")});
        if (!m_proc->waitForStarted(-1))
            return fail(QStringLiteral("mosquitto did not start"));
        static const QRegularExpression running(QStringLiteral("mosquitto version \\S+ running"));
        // No limit of its own: one of these two comes, or the test's runner
        // stops the test.
        for (;;) {
            const bool ended = m_proc->waitForFinished(20);
            m_launchLog = log().mid(logStart);
            if (ended)
                return fail(QStringLiteral("mosquitto ended: ") + QString::fromLocal8Bit(m_proc->readAll()) +
                            m_launchLog);
            if (m_launchLog.contains(running))
                return true;
        }
    }

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_proc;
    quint16 m_wssPort = 0;
    quint16 m_plainPort = 0;
    bool m_tls = true;
    Rules m_rules = Rules::OnDelivery;
    QString m_adminPassword;
    std::function<quint16()> m_pickPort = &freePort;
    QString m_launchLog; // what the last launch logged
    QString m_error;
};

} // namespace kelmtest
