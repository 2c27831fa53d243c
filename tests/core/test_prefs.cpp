/*
 * Tests the preference readers in prefs, using a KeyValueStore whose file is removed before every
 * test so that each load() starts empty. Each reader takes a stored JSON value, a store or
 * nullptr, and falls back to a default when the value is missing, of the wrong type or unknown.
 * Flash mode becomes ActiveX only when the availability check says yes, the game size snaps to the
 * nearest of seven percents, and the language accepts only an exact "en" or "vi". Store-based
 * reads need load() first: readingBeforeLoadWarns shows that earlier reads return defaults and log
 * one warning per reader.
 */
#include "../support/testutil.h"
#include "core/i18n.h"
#include "core/keyvaluestore.h"
#include "core/prefs.h"

#include <QCoreApplication>
#include <QtTest>

#include <limits>

using namespace kelm;

// Registers FlashMode with QMetaType so it can be used as a QTest data column and read back with
// QFETCH.
Q_DECLARE_METATYPE(FlashMode)

class TestPrefs : public QObject
{
    Q_OBJECT
private slots:
    // Runs before every test function. Removing the file makes each store.load() start with no
    // stored choices. Setting the translator to "vi" gives the text checks, and the
    // currentLanguage check in settingTheLanguage, a known starting language.
    void init()
    {
        QFile::remove(KeyValueStore::filePath());
        i18n::setLanguage(QStringLiteral("vi"));
    }

    void modeNamesAndTexts()
    {
        QCOMPARE(prefs::flashModeName(FlashMode::ActiveX), QStringLiteral("activex"));
        QCOMPARE(prefs::flashModeName(FlashMode::Npapi), QStringLiteral("npapi"));
        // The value 7 is neither of the two named modes, yet it is named "npapi", so an
        // out-of-range mode falls back to the NPAPI name.
        QCOMPARE(prefs::flashModeName(static_cast<FlashMode>(7)), QStringLiteral("npapi"));
        // The two labels must read the same whichever of the two languages is in force.
        for (const char* lang : {"vi", "en"}) {
            i18n::setLanguage(QString::fromLatin1(lang));
            QCOMPARE(prefs::flashModeLabel(FlashMode::ActiveX), QStringLiteral("ActiveX"));
            QCOMPARE(prefs::flashModeLabel(FlashMode::Npapi), QStringLiteral("NPAPI"));
        }
        // The loop left "en" in force, so this is the text returned with English set.
        QCOMPARE(prefs::activeXMissingText(),
                 QStringLiteral("thieu tarnax.dll — mode ActiveX tat, dung NPAPI"));
    }

    // Each row gives a stored flashMode value, what the availability callback returns, the
    // expected mode, and whether the callback must be called at all. Only a stored NPAPI choice
    // skips the check. Missing values, unknown text and non-strings all behave like no choice:
    // ActiveX if available, otherwise NPAPI.
    void storedFlashMode_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<bool>("available");
        QTest::addColumn<FlashMode>("mode");
        QTest::addColumn<bool>("asked");
        QTest::newRow("nothing, available")
            << QJsonValue(QJsonValue::Undefined) << true << FlashMode::ActiveX << true;
        QTest::newRow("nothing, missing")
            << QJsonValue(QJsonValue::Undefined) << false << FlashMode::Npapi << true;
        QTest::newRow("npapi holds") << QJsonValue("npapi") << true << FlashMode::Npapi << false;
        // Matching ignores case: "NPAPI" is accepted as NPAPI and, like "npapi", never asks about
        // availability.
        QTest::newRow("NPAPI") << QJsonValue("NPAPI") << true << FlashMode::Npapi << false;
        QTest::newRow("ActiveX") << QJsonValue("ActiveX") << true << FlashMode::ActiveX << true;
        QTest::newRow("activex, missing") << QJsonValue("activex") << false << FlashMode::Npapi << true;
        // Unknown text such as "flash" counts as no choice, so the check runs and its true answer
        // gives ActiveX.
        QTest::newRow("other text") << QJsonValue("flash") << true << FlashMode::ActiveX << true;
        // A number is not read as an enum index: 0 with the library missing still asks once and
        // yields NPAPI.
        QTest::newRow("number") << QJsonValue(0) << false << FlashMode::Npapi << true;
        // QJsonValue() is Null, not Undefined, yet it is handled the same as a missing value.
        QTest::newRow("null") << QJsonValue() << true << FlashMode::ActiveX << true;
    }
    void storedFlashMode()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(bool, available);
        QFETCH(FlashMode, mode);
        QFETCH(bool, asked);
        // Counts availability checks, so the test can tell whether flashModeFrom consulted the
        // callback and how often.
        int calls = 0;
        QCOMPARE(prefs::flashModeFrom(stored,
                                      [&] {
                                          ++calls;
                                          return available;
                                      }),
                 mode);
        // A count of 2 would mean the callback was evaluated twice for one read.
        QCOMPARE(calls, asked ? 1 : 0);
    }

    void activeXChoiceWithoutTheLibrary()
    {
        // No tarnax library beside this program.
        QVERIFY(!prefs::activeXAvailable());
        // With no store the default path still runs the availability check, and without the
        // library it gives NPAPI.
        QCOMPARE(prefs::flashMode(nullptr), FlashMode::Npapi);
        KeyValueStore store;
        store.load();
        QVERIFY(store.setValue("game", "flashMode", "activex"));
        // The stored "activex" is overridden only at read time; the check below shows the store
        // keeps the user's value.
        QCOMPARE(prefs::flashMode(&store), FlashMode::Npapi);
        // The choice stays stored for a machine where it can run.
        QCOMPARE(store.value("game", "flashMode").toString(), QStringLiteral("activex"));
    }

    // Each row pairs a percent with the nearest entry of the size list. For example, 112 is 12
    // above 100 and 13 below 125, so it gives 100, while 113 is 12 below 125 and gives 125. Values
    // outside 60..200 clamp to the ends, even int min and max, where a difference taken in int
    // would overflow.
    void nearestSize_data()
    {
        QTest::addColumn<int>("percent");
        QTest::addColumn<int>("nearest");
        QTest::newRow("112") << 112 << 100;
        QTest::newRow("113") << 113 << 125;
        QTest::newRow("87") << 87 << 75;
        QTest::newRow("exact") << 175 << 175;
        QTest::newRow("0") << 0 << 60;
        QTest::newRow("negative") << -40 << 60;
        QTest::newRow("1000") << 1000 << 200;
        QTest::newRow("int min") << std::numeric_limits<int>::min() << 60;
        QTest::newRow("int max") << std::numeric_limits<int>::max() << 200;
    }
    void nearestSize()
    {
        QFETCH(int, percent);
        QFETCH(int, nearest);
        QCOMPARE(prefs::nearestGameSizePercent(percent), nearest);
    }

    void storedSize_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<int>("size");
        // 112.9 gives 100, not 125, so the double is cut to 112 before snapping; rounding it to
        // 113 would give 125.
        QTest::newRow("112.9") << QJsonValue(112.9) << 100;
        QTest::newRow("113") << QJsonValue(113) << 125;
        QTest::newRow("150") << QJsonValue(150) << 150;
        QTest::newRow("0") << QJsonValue(0) << 60;
        QTest::newRow("negative") << QJsonValue(-7.5) << 60;
        QTest::newRow("1000") << QJsonValue(1000) << 200;
        // 1e300 lies far outside int range, yet it clamps to 200, and -1e300 clamps to 60.
        QTest::newRow("huge") << QJsonValue(1e300) << 200;
        QTest::newRow("huge negative") << QJsonValue(-1e300) << 60;
        // A numeric string, a bool and a missing key all get the 100 default; text is not parsed
        // as a number.
        QTest::newRow("text") << QJsonValue("150") << 100;
        QTest::newRow("bool") << QJsonValue(true) << 100;
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << 100;
    }
    void storedSize()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(int, size);
        KeyValueStore store;
        store.load();
        // The "missing" row leaves the key unset instead of storing Undefined.
        if (!stored.isUndefined())
            QVERIFY(store.setValue("game", "sizePercent", stored));
        QCOMPARE(prefs::gameSizePercent(&store), size);
    }

    void sizeList()
    {
        // The list is ascending, and the clamping rows above expect its first and last entries.
        QCOMPARE(prefs::gameSizePercents(), QVector<int>({60, 75, 100, 125, 150, 175, 200}));
        QCOMPARE(prefs::gameSizePercent(nullptr), 100);
    }

    void storedLanguage_data()
    {
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<QString>("lang");
        QTest::newRow("en") << QJsonValue("en") << "en";
        QTest::newRow("vi") << QJsonValue("vi") << "vi";
        // Only exact lower-case codes pass: "EN" is not folded to "en" and falls back to "vi",
        // unlike flash mode names, which ignore case.
        QTest::newRow("EN") << QJsonValue("EN") << "vi";
        QTest::newRow("fr") << QJsonValue("fr") << "vi";
        QTest::newRow("number") << QJsonValue(1) << "vi";
        QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined) << "vi";
    }
    void storedLanguage()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(QString, lang);
        KeyValueStore store;
        store.load();
        if (!stored.isUndefined())
            QVERIFY(store.setValue("ui", "lang", stored));
        QCOMPARE(prefs::uiLanguage(&store), lang);
        // With no store the result is "vi" whatever the row stored.
        QCOMPARE(prefs::uiLanguage(nullptr), QStringLiteral("vi"));
    }

    void settingTheLanguage_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("inForce");
        QTest::newRow("en") << "en"
                            << "en";
        QTest::newRow("fr") << "fr"
                            << "vi";
        QTest::newRow("EN") << "EN"
                            << "vi";
    }
    void settingTheLanguage()
    {
        QFETCH(QString, code);
        QFETCH(QString, inForce);
        KeyValueStore store;
        store.load();
        // The return value is the code actually in force after validation, and that same code is
        // what gets stored, so "fr" is written as "vi".
        QCOMPARE(prefs::setUiLanguage(&store, code), inForce);
        QCOMPARE(store.value("ui", "lang").toString(), inForce);
        // Without a store the call still validates and returns the code in force.
        QCOMPARE(prefs::setUiLanguage(nullptr, code), inForce);
        // Setting the preference does not switch the translator.
        QCOMPARE(i18n::currentLanguage(), QStringLiteral("vi"));
    }

    // The store is never loaded before the first three reads.
    void readingBeforeLoadWarns()
    {
        KeyValueStore store;
        kelmtest::MessageCapture cap;
        QCOMPARE(prefs::gameSizePercent(&store), 100);
        QCOMPARE(prefs::uiLanguage(&store), QStringLiteral("vi"));
        QCOMPARE(prefs::flashMode(&store), FlashMode::Npapi);
        // Each reader logs its own tagged warning, in call order, and still returns its default.
        QCOMPARE(cap.lines(),
                 QStringList({QStringLiteral("[gamesize] đọc tuỳ chọn TRƯỚC khi KeyValueStore được load() — "
                                             "sẽ ra mặc định, lựa chọn đã lưu của người dùng bị bỏ qua"),
                              QStringLiteral("[uilang] đọc ngôn ngữ TRƯỚC khi KeyValueStore được load() — sẽ "
                                             "ra mặc định, lựa chọn đã lưu của người dùng bị bỏ qua"),
                              QStringLiteral("[flashmode] đọc tuỳ chọn TRƯỚC khi KeyValueStore được load() — "
                                             "sẽ ra mặc định, lựa chọn đã lưu của người dùng bị bỏ qua")}));
        store.load();
        QCOMPARE(prefs::uiLanguage(&store), QStringLiteral("vi"));
        // Once load() has run, the same read adds no warning, so the count stays at three.
        QCOMPARE(cap.lines().size(), 3);
    }
};

// Builds a QCoreApplication without GUI support and runs every slot above.
QTEST_GUILESS_MAIN(TestPrefs)
#include "test_prefs.moc"
