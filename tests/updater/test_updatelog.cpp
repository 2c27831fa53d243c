#include "updater/updatelog.h"
#include "updater/updaterfolder.h"
#include "updater/updatesplash.h"
#include "updatertestutil.h"

#include <QApplication>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using kelm::UpdateLog;

class TestUpdateLog : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QStringList lines() const
    {
        return QString::fromUtf8(kelmtest::readFile(UpdateLog::filePath())).split('\n', Qt::SkipEmptyParts);
    }

private slots:
    void init()
    {
        kelm::setUpdaterFolder(m_dir.path());
        QFile::remove(UpdateLog::filePath());
        UpdateLog::setCapBytes(262144);
    }
    void cleanup() { UpdateLog::shutdown(); }

    void lineFormat_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("letter");
        QTest::newRow("warning apply") << "apply" << int(QtWarningMsg) << "W";
        QTest::newRow("info prefetch") << "prefetch" << int(QtInfoMsg) << "I";
        QTest::newRow("debug") << "apply" << int(QtDebugMsg) << "D";
        QTest::newRow("critical") << "apply" << int(QtCriticalMsg) << "C";
    }
    void lineFormat()
    {
        QFETCH(QString, mode);
        QFETCH(int, level);
        QFETCH(QString, letter);
        UpdateLog::install(mode);
        UpdateLog::install("other"); // a second install changes nothing
        QMessageLogContext ctx;
        UpdateLog::messageHandler(QtMsgType(level), ctx, "[Update] manifest hong");
        const QStringList l = lines();
        QCOMPARE(l.size(), 1);
        const auto perms = QFile::permissions(UpdateLog::filePath());
        QVERIFY((perms & QFileDevice::ReadOwner) &&
                !(perms & (QFileDevice::ReadGroup | QFileDevice::ReadOther)));
        const QRegularExpression re("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[" + letter +
                                    "\\] \\[" + mode + "\\] \\[Update\\] manifest hong$");
        QVERIFY2(re.match(l.first()).hasMatch(), qPrintable(l.first()));
    }

    void messagesThroughQtAndPasswordsDropped()
    {
        UpdateLog::install("apply");
        qWarning() << "[Update] GET loi" << QStringLiteral("https://user:s3cret@host:8443/m.json")
                   << "two\nlines";
        qInfo().noquote() << "[Update] plain"
                          << "http://a:b@h/x and ftp://c:d@e/";
        const QString text = QString::fromUtf8(kelmtest::readFile(UpdateLog::filePath()));
        QVERIFY(!text.contains("s3cret"));
        QVERIFY(!text.contains(":b@") && !text.contains(":d@"));
        QVERIFY(text.contains("\"https://user@host:8443/m.json\""));
        QCOMPARE(lines().size(), 3); // the line break inside the message stays
    }

    void capStopsWriting()
    {
        UpdateLog::setCapBytes(200);
        UpdateLog::install("apply");
        for (int i = 0; i < 10; ++i)
            qInfo() << "[Update] line" << i;
        QStringList l = lines();
        QCOMPARE(l.last(), QStringLiteral("... (log updater cham tran, ngung ghi)"));
        QCOMPARE(l.filter("cham tran").size(), 1);
        QVERIFY(l.size() < 10);
        UpdateLog::shutdown();

        // A file already over the cap gets only the closing line.
        const qint64 before = QFileInfo(UpdateLog::filePath()).size();
        UpdateLog::install("apply");
        qInfo() << "[Update] more";
        qInfo() << "[Update] more";
        l = lines();
        QCOMPARE(l.last(), QStringLiteral("... (log updater cham tran, ngung ghi)"));
        QCOMPARE(QFileInfo(UpdateLog::filePath()).size(), before + 39);
    }

    void splashShowsOnceCentred()
    {
        kelm::UpdateSplash splash;
        QVERIFY(!splash.isVisible());
        QCOMPARE(splash.size(), QSize(360, 90));
        splash.showStatus("one");
        QVERIFY(splash.isVisible());
        const QPoint centred = splash.pos();
        splash.move(centred + QPoint(5, 5));
        splash.showStatus("two");
        QCOMPARE(splash.statusText(), QStringLiteral("two"));
        QCOMPARE(splash.pos(), centred + QPoint(5, 5));
        QVERIFY(splash.windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(splash.windowFlags() & Qt::WindowStaysOnTopHint);
    }
};

QTEST_MAIN(TestUpdateLog)
#include "test_updatelog.moc"
