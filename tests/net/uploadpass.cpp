// One pass of the log uploader over the shared pending and crash folders, as a
// separate process: uploadpass CA-FILE. Settings come from KELM_DEPLOYMENT_FILE.
#include "net/loguploader.h"

#include <QCoreApplication>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KelmVollo"));
    if (argc < 2)
        return 2;
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    auto cas = conf.caCertificates();
    cas << QSslCertificate::fromPath(QString::fromLocal8Bit(argv[1]));
    conf.setCaCertificates(cas);
    QSslConfiguration::setDefaultConfiguration(conf);

    kelm::LogUploader up;
    kelm::LogUploader::Timing t;
    t.nextEntryMs = 10;
    t.brokenEntryMs = 10;
    up.setTiming(t);
    up.startFlushTimer(0);
    QTimer poll;
    int idle = 0;
    QObject::connect(&poll, &QTimer::timeout, [&]() {
        idle = up.isBusy() || up.passEntriesLeft() > 0 ? 0 : idle + 1;
        if (idle >= 10)
            app.quit();
    });
    poll.start(20);
    QTimer::singleShot(20000, &app, [&]() { app.exit(3); });
    return app.exec();
}
