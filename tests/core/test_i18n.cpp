/*
 * Checks the i18n module: a process-wide current language, one text table per language, and
 * lookups by key. The slots share that global state and depend on their order, since the first
 * asserts the untouched default and the later ones set the language themselves before checking.
 * lookup reads one language's table directly and returns an empty optional when the key is absent,
 * while tr uses the current language, falls back to Vietnamese, and then to the key itself. A JSON
 * fixture of 99 rows lists every key with its Vietnamese and English text.
 */
#include "core/i18n.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace kelm;

class TestI18n : public QObject
{
    Q_OBJECT
private slots:
    // Must run first: nothing has touched the translator yet.
    void currentLanguageStartsVietnamese() { QCOMPARE(i18n::currentLanguage(), QStringLiteral("vi")); }

    void everyKeyResolvesInBothLanguages()
    {
        // KELM_SOURCE_DIR is a string macro joined to the relative path, so the fixture is read
        // from the source tree.
        QFile f(QStringLiteral(KELM_SOURCE_DIR "/tests/core/data/texttables.json"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Each row is an array of key, Vietnamese text and English text.
        const QJsonArray rows = QJsonDocument::fromJson(f.readAll()).array();
        QCOMPARE(rows.size(), 99);
        QSet<QString> keys;
        for (const QJsonValue& v : rows) {
            const QJsonArray row = v.toArray();
            const QString key = row.at(0).toString();
            keys.insert(key);
            // value_or makes a missing text show as <missing> in the failure message.
            QCOMPARE(i18n::lookup(QStringLiteral("vi"), key).value_or(QStringLiteral("<missing>")),
                     row.at(1).toString());
            QCOMPARE(i18n::lookup(QStringLiteral("en"), key).value_or(QStringLiteral("<missing>")),
                     row.at(2).toString());
        }
        // 99 distinct keys for 99 rows, so no key repeats in the fixture.
        QCOMPARE(keys.size(), 99);
    }

    void translatesInCurrentLanguage_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::newRow("home vi") << "vi"
                                 << "menu.home" << QStringLiteral("Trang chủ");
        QTest::newRow("home en") << "en"
                                 << "menu.home"
                                 << "Home";
        // The Vietnamese table gives the English word for the language menu, and the English table
        // gives the Vietnamese one.
        QTest::newRow("language vi") << "vi"
                                     << "menu.language"
                                     << "Language";
        QTest::newRow("language en") << "en"
                                     << "menu.language" << QStringLiteral("Ngôn ngữ");
        // Texts come back as stored: an ellipsis character, trailing line breaks, escaped quotes,
        // and a %1 that tr leaves unfilled.
        QTest::newRow("ellipsis") << "vi"
                                  << "splash.starting" << QStringLiteral("Đang khởi động\u2026");
        QTest::newRow("line breaks") << "en"
                                     << "update.closeSelf"
                                     << "To install, KelmTool will close.\n\n";
        QTest::newRow("quotes") << "en"
                                << "err.action.cloneRelogin"
                                << "This account has no saved login on this PC, or its session expired. "
                                   "Log in to it once from the \"Log in to Vollo\" screen.";
        QTest::newRow("unfilled placeholder") << "vi"
                                              << "menu.gameSize.percent"
                                              << "%1%";
        // An unknown key comes back as itself in either language, and an empty key gives an empty
        // string.
        QTest::newRow("unknown vi") << "vi"
                                    << "no.such.key"
                                    << "no.such.key";
        QTest::newRow("unknown en") << "en"
                                    << "no.such.key"
                                    << "no.such.key";
        QTest::newRow("empty key") << "en"
                                   << ""
                                   << "";
    }
    void translatesInCurrentLanguage()
    {
        QFETCH(QString, lang);
        QFETCH(QString, key);
        QFETCH(QString, text);
        i18n::setLanguage(lang);
        QCOMPARE(i18n::currentLanguage(), lang);
        QCOMPARE(i18n::tr(key), text);
    }

    void missingEnglishFallsBackToVietnamese()
    {
        // addTable adds keys at run time, here to the Vietnamese table only.
        i18n::addTable(QStringLiteral("vi"),
                       {{QStringLiteral("test.onlyVi"), QStringLiteral("chỉ tiếng Việt")}});
        i18n::setLanguage(QStringLiteral("en"));
        QCOMPARE(i18n::tr(QStringLiteral("test.onlyVi")), QStringLiteral("chỉ tiếng Việt"));
        // lookup does not fall back: English has no entry, and an unsupported language returns
        // nothing even for a known key.
        QVERIFY(!i18n::lookup(QStringLiteral("en"), QStringLiteral("test.onlyVi")).has_value());
        QVERIFY(!i18n::lookup(QStringLiteral("fr"), QStringLiteral("menu.home")).has_value());
        // An empty text is still a text.
        i18n::addTable(QStringLiteral("en"), {{QStringLiteral("test.empty"), QString()}});
        // tr returns the empty English text; it falls back neither to Vietnamese nor to the key.
        QCOMPARE(i18n::tr(QStringLiteral("test.empty")), QString());
    }

    void unsupportedCodesChangeNothing_data()
    {
        QTest::addColumn<QString>("code");
        // Codes are case-sensitive: EN is rejected though en is supported.
        QTest::newRow("upper case") << "EN";
        QTest::newRow("unknown") << "fr";
        QTest::newRow("empty") << "";
    }
    void unsupportedCodesChangeNothing()
    {
        QFETCH(QString, code);
        // Starting from English makes a rejected code leave a known language that is not the
        // default.
        i18n::setLanguage(QStringLiteral("en"));
        i18n::setLanguage(code);
        QCOMPARE(i18n::currentLanguage(), QStringLiteral("en"));
        QVERIFY(!i18n::isSupported(code));
    }

    void languagesInMenuOrder()
    {
        // Two languages with vi listed first, and vi is also the default.
        const auto& langs = i18n::languages();
        QCOMPARE(langs.size(), 2);
        QCOMPARE(langs.at(0).code, QStringLiteral("vi"));
        QCOMPARE(langs.at(0).nativeName, QStringLiteral("Tiếng Việt"));
        QCOMPARE(langs.at(1).code, QStringLiteral("en"));
        QCOMPARE(langs.at(1).nativeName, QStringLiteral("English"));
        QVERIFY(i18n::isSupported(QStringLiteral("vi")));
        QVERIFY(i18n::isSupported(QStringLiteral("en")));
        QCOMPARE(i18n::defaultLanguage(), QStringLiteral("vi"));
    }
};

QTEST_GUILESS_MAIN(TestI18n)
#include "test_i18n.moc"
