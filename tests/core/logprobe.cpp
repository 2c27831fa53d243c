// A small program that installs logging as KelmTool does, logs, and ends the
// way the test asks: cleanly, by abort, by a fatal message, or after holding
// its session open until told to go on.
#include "core/deployment.h"
#include "core/logfile.h"
#include "core/logsession.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

namespace {

QString option(const QStringList& args, const QString& name, const QString& fallback = QString())
{
    const int i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : fallback;
}

void print(const QJsonObject& o)
{
    const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KelmVollo"));
    const QStringList args = app.arguments();
    const QString exitMode = option(args, "--exit", "clean");

    if (args.contains("--cipher")) {
        // Builds the cipher under the deployment's key, then again under a
        // good one: a failed build is never retried.
        QJsonObject o;
        o.insert("header", QString::fromLatin1(kelm::logsession::headerLine()));
        o.insert("seal", QString::fromLatin1(kelm::logsession::seal("x")));
        o.insert("wrapped", QString::fromLatin1(kelm::logsession::wrappedKey()));
        const QString goodKey = option(args, "--cipher");
        kelm::setDeployment(kelm::DeploymentSettings(
            QJsonObject{{kelm::DeploymentSettings::LogPublicKey, QString::fromLatin1([&] {
                             QFile f(goodKey);
                             f.open(QIODevice::ReadOnly);
                             return f.readAll();
                         }())}}));
        o.insert("headerAfter", QString::fromLatin1(kelm::logsession::headerLine()));
        print(o);
        return 0;
    }

    const bool clone = args.contains("--clone");
    const bool installed = kelm::logfile::install(clone);
    if (installed)
        qInfo().noquote() << "[log] ghi vao" << kelm::logfile::currentPath();

    const int threads = option(args, "--threads", "1").toInt();
    const int lines = option(args, "--lines", "0").toInt();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, lines] {
            for (int i = 0; i < lines; ++i) {
                qInfo("[probe] t%d line %d", t, i);
                // Paced so the writer keeps up with four threads on a busy
                // machine: the ring holds 1000 lines and drops the oldest.
                if (i % 10 == 9)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    for (auto& w : workers)
        w.join();
    for (const QString& s : args.filter(QStringLiteral("--say=")))
        qWarning().noquote() << s.mid(6);

    QJsonObject o;
    o.insert("installed", installed);
    o.insert("path", kelm::logfile::currentPath());
    o.insert("session", kelm::logsession::sessionId());
    o.insert("env", QString::fromLatin1(qgetenv("KX_LOG_SESSION")));
    o.insert("recent", kelm::logfile::recentText(0));
    print(o);

    if (exitMode == "hold") {
        std::string line;
        std::getline(std::cin, line); // the test writes a line when we may go on
    } else if (exitMode == "abort") {
        kelm::logfile::stopWriter(3000); // every line is on disk, the end marker is not
        std::abort();
    } else if (exitMode == "fatal") {
        qFatal("[probe] ket thuc fatal");
    }

    kelm::logfile::stopWriter(3000);
    const QString copyTo = option(args, "--copy-to");
    if (!copyTo.isEmpty()) {
        QDir().mkpath(copyTo);
        const QDir logs(kelm::logfile::logsDir());
        for (const QString& name : logs.entryList({"app-*.log"}, QDir::Files))
            QFile::copy(logs.filePath(name), copyTo + '/' + name);
    }
    kelm::logfile::shutdown();
    kelm::logfile::restoreMessageHandler();
    qWarning("[probe] sau khi dung");
    print(QJsonObject{{"recentAfterStop", kelm::logfile::recentText(0)}});
    return 0;
}
