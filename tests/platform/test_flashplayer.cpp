/*
 * Checks the flashplayer helpers. guidText must turn each GUID constant into its braced text, and
 * GUID equality must work in constant expressions. The two name tests must sort module file names
 * into NPAPI plug-ins, player modules or neither.
 */
#include "platform/flashplayer.h"

#include <QtTest>

namespace fp = kelm::flashplayer;

class TestFlashPlayer : public QObject
{
    Q_OBJECT
private slots:
    void guidTexts()
    {
        // Compared with the header's own text constant, so that constant and the GUID value have
        // to stay in step.
        QCOMPARE(fp::guidText(fp::CLSID_ShockwaveFlash), QString::fromLatin1(fp::kClsidShockwaveFlashText));
        QCOMPARE(fp::guidText(fp::IID_IClassFactory),
                 QStringLiteral("{00000001-0000-0000-C000-000000000046}"));
        QCOMPARE(fp::guidText(fp::IID_IOleObject), QStringLiteral("{00000112-0000-0000-C000-000000000046}"));
        // A static_assert, so an equality operator that cannot run at compile time breaks the
        // build and does not fail the test.
        static_assert(!(fp::IID_IClassFactory == fp::IID_IOleObject), "distinct interfaces");
        static_assert(fp::CLSID_ShockwaveFlash == fp::CLSID_ShockwaveFlash, "equality");
    }

    void moduleNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("npapi");
        QTest::addColumn<bool>("player");
        // The rows expect plug-in names to count as both kinds and control names as player only.
        // Case does not matter, a prefix later in the name does not count, and an empty name
        // matches nothing.
        QTest::newRow("plug-in") << "NPSWF64_32_0_0_465.dll" << true << true;
        QTest::newRow("plug-in lower case") << "npswf64.dll" << true << true;
        QTest::newRow("control") << "Flash64_32_0_0_465.ocx" << false << true;
        QTest::newRow("control upper case") << "FLASH.OCX" << false << true;
        QTest::newRow("other") << "urlmon.dll" << false << false;
        QTest::newRow("prefix elsewhere") << "myNPSWF.dll" << false << false;
        QTest::newRow("empty") << "" << false << false;
    }
    void moduleNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, npapi);
        QFETCH(bool, player);
        QCOMPARE(fp::isNpapiModuleName(name), npapi);
        QCOMPARE(fp::isPlayerModuleName(name), player);
    }
};

QTEST_GUILESS_MAIN(TestFlashPlayer)
#include "test_flashplayer.moc"
