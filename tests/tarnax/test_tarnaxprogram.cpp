/*
 * Checks that a program built with the tarnax library reaches it through its entry points when its
 * control folder holds no control. isAvailable and createInstance each fail with their own message
 * naming applicationDirPath() plus "/tarnax", and type information is null. The request-filter and
 * context-menu setters hand back what was set until they are reset to null. Filter and Handler do
 * nothing, and showMenu always returns -1.
 */
#include "core/tarnax.h"

#include <QCoreApplication>
#include <QtTest>

namespace {

class Filter : public kelm::FlashRequestFilter
{
public:
    void filterRequest(kelm::FlashRequest&) override {}
    void onServed(const QString&) override {}
};

class Handler : public kelm::FlashContextMenuHandler
{
public:
    int showMenu(const QList<kelm::FlashMenuItem>&, int, int) override { return -1; }
};

} // namespace

// The program reaches the library beside it through its entry points.
class TestTarnaxProgram : public QObject
{
    Q_OBJECT

private slots:
    void entryPointsReachTheLibrary()
    {
        QVERIFY(kelm::tarnaxLoaded());
        QString error;
        QVERIFY(!kelm::TarnaxLoader::isAvailable(&error));
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/tarnax");
        QCOMPARE(error, QStringLiteral("khong co file .ocx trong ") + folder);
        QVERIFY(!kelm::TarnaxLoader::createInstance(&error));
        QCOMPARE(error, QStringLiteral("không tìm thấy file .ocx nào trong ") + folder);
        QVERIFY(!kelm::TarnaxLoader::shockwaveTypeInfo());

        Filter filter;
        kelm::TarnaxHooks::setRequestFilter(&filter);
        QCOMPARE(kelm::TarnaxHooks::requestFilter(), &filter);
        kelm::TarnaxHooks::setRequestFilter(nullptr);
        QVERIFY(!kelm::TarnaxHooks::requestFilter());
        Handler handler;
        kelm::TarnaxHooks::setContextMenuHandler(&handler);
        QCOMPARE(kelm::TarnaxHooks::contextMenuHandler(), &handler);
        kelm::TarnaxHooks::setContextMenuHandler(nullptr);
        // The NPAPI context-menu hook cannot be installed here and reports false.
        QVERIFY(!kelm::TarnaxHooks::installContextMenuHookNpapi());
    }
};

QTEST_GUILESS_MAIN(TestTarnaxProgram)
#include "test_tarnaxprogram.moc"
