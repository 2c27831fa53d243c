/*
 * Checks ErrorCatalog, a static table of error codes with a category, an optional action text key
 * and an admin-contact flag, together with the functions that turn a code into a user message and
 * report it. init installs a reporter that appends each code to m_reported and sets the language
 * to Vietnamese, and cleanup removes that reporter, so every slot starts from the same global
 * state. A report has two outputs, a log line captured by MessageCapture and a call to the
 * reporter, and most slots compare both. Later slots cover a report made from inside the reporter,
 * a throwing reporter, a removed reporter and reports from several threads.
 */
#include "../support/testutil.h"
#include "core/errorcatalog.h"
#include "core/i18n.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <stdexcept>

using namespace kelm;

class TestErrorCatalog : public QObject
{
    Q_OBJECT
private:
    // Codes the reporter received during the current slot.
    QStringList m_reported;

private slots:
    void init()
    {
        m_reported.clear();
        // The reporter is global and captures this, so cleanup must clear it before the object
        // goes.
        ErrorCatalog::setReporter([this](const QString& code) { m_reported << code; });
        i18n::setLanguage(QStringLiteral("vi"));
    }
    void cleanup() { ErrorCatalog::setReporter({}); }

    void tableIsWellFormed()
    {
        const auto& list = ErrorCatalog::entries();
        // The table holds exactly 46 entries, from N1001 first to A2002 last.
        QCOMPARE(list.size(), 46);
        QSet<QString> codes;
        // One upper-case letter and four digits, e.g. N1001.
        const QRegularExpression shape(QStringLiteral("^[A-Z][0-9]{4}$"));
        for (const ErrorInfo& e : list) {
            QVERIFY2(shape.match(e.code).hasMatch(), qPrintable(e.code));
            // The area letter is the category name's initial.
            QCOMPARE(e.code.at(0), ErrorCatalog::categoryName(e.category).at(0).toUpper());
            // find returns a pointer into the same list, so the check compares identity, not just
            // equal content.
            QCOMPARE(ErrorCatalog::find(e.code), &e);
            codes.insert(e.code);
            // Every entry with an action key must have text for it in both languages.
            if (!e.actionKey.isEmpty()) {
                QVERIFY(i18n::lookup("vi", e.actionKey).has_value());
                QVERIFY(i18n::lookup("en", e.actionKey).has_value());
            }
        }
        // The set is as large as the list only if no code appears twice.
        QCOMPARE(codes.size(), list.size());
        QCOMPARE(list.first().code, QStringLiteral("N1001"));
        QCOMPARE(list.last().code, QStringLiteral("A2002"));
        QCOMPARE(ErrorCatalog::find("C1006")->actionKey, QStringLiteral("err.action.cloneClosed"));
        QCOMPARE(ErrorCatalog::find("G1006")->actionKey, QStringLiteral("err.action.vngBusy"));
        QCOMPARE(ErrorCatalog::find("C1002")->actionKey, QStringLiteral("err.action.cloneRelogin"));
        QVERIFY(ErrorCatalog::find("A1004")->adminContact);
        QVERIFY(!ErrorCatalog::find("A1003")->adminContact);
        // find is case-sensitive: s1004 is not found though S1004 is.
        QVERIFY(!ErrorCatalog::find("s1004"));
    }

    void categoryNamesAndLabels()
    {
        QCOMPARE(ErrorCatalog::categoryName(ErrorCategory::Zing), QStringLiteral("zing"));
        // A category value outside the enum falls back to the name app.
        QCOMPARE(ErrorCatalog::categoryName(static_cast<ErrorCategory>(42)), QStringLiteral("app"));
        QCOMPARE(ErrorCatalog::categoryLabel(ErrorCategory::Clone), QStringLiteral("Lỗi điểm danh"));
        // categoryLabel follows the current language, which is vi from init until this switch.
        i18n::setLanguage("en");
        QCOMPARE(ErrorCatalog::categoryLabel(ErrorCategory::Game), QStringLiteral("Game launch error"));
    }

    // Each row gives language, code and the exact expected message: a plain category message, text
    // from an action key, the admin-contact sentence, and a code whose number starts with 2.
    void userMessages_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("category vi") << "vi"
                                     << "S1004" << QStringLiteral("Lỗi máy chủ. Mã lỗi #S1004");
        QTest::newRow("category en") << "en"
                                     << "S1004"
                                     << "Server error. Error code #S1004";
        QTest::newRow("action vi") << "vi"
                                   << "Z1003"
                                   << QStringLiteral(
                                          "Phiên đăng nhập Zing đã hết hạn. Bạn hãy đăng nhập lại tài "
                                          "khoản Vollo rồi thử lại.");
        QTest::newRow("action en") << "en"
                                   << "G1006"
                                   << "The VNG server is busy, please try again in about 1 minute";
        QTest::newRow("admin vi") << "vi"
                                  << "A1004"
                                  << QStringLiteral("Lỗi ứng dụng. Mã lỗi #A1004. Vui lòng liên hệ Admin của "
                                                    "KelmTool để được hỗ trợ.");
        QTest::newRow("admin en")
            << "en"
            << "A1004"
            << "Application error. Error code #A1004. Please contact the KelmTool Admin for "
               "support.";
        QTest::newRow("page code") << "en"
                                   << "F2002"
                                   << "File error. Error code #F2002";
    }
    void userMessages()
    {
        QFETCH(QString, lang);
        QFETCH(QString, code);
        QFETCH(QString, message);
        i18n::setLanguage(lang);
        kelmtest::MessageCapture cap;
        // userMessage both returns the text and reports the code.
        QCOMPARE(ErrorCatalog::userMessage(code), message);
        // Reported once, in the short form, without the lookup warning.
        QCOMPARE(cap.lines(), QStringList("[#" + code + "]"));
        // The reporter receives just the code, once.
        QCOMPARE(m_reported, QStringList(code));
    }

    void unknownCodeGetsTheAppMessage_data()
    {
        // Codes missing from the table: an unknown one, a valid code in lower case, and a Qt
        // placeholder, which must be appended as it is and not filled in.
        QTest::addColumn<QString>("code");
        QTest::newRow("unknown") << "X9999";
        QTest::newRow("lower case") << "s1004";
        QTest::newRow("percent") << "%1";
    }
    void unknownCodeGetsTheAppMessage()
    {
        QFETCH(QString, code);
        kelmtest::MessageCapture cap;
        // Any unknown code gets the app-category message in Vietnamese with the code appended as
        // given, so X9999 gives a message ending in #X9999.
        QCOMPARE(ErrorCatalog::userMessage(code), QStringLiteral("Lỗi ứng dụng. Mã lỗi #") + code);
        // Two log lines in this order: the short report, then the warning that the code has no
        // entry.
        QCOMPARE(cap.lines(),
                 QStringList({"[#" + code + "]", "[errcode] ma loi '" + code +
                                                     "' KHONG co trong ErrorCatalog -> khong tra "
                                                     "cuu duoc"}));
        QCOMPARE(m_reported, QStringList(code));
    }

    void reportAndDescribeReportsOnce()
    {
        kelmtest::MessageCapture cap;
        // The second argument is the log detail placed after the code; the returned text is the
        // user message for U1004.
        const QString text = ErrorCatalog::reportAndDescribe("U1004", "luot updater truoc that bai");
        QCOMPARE(text, QStringLiteral("Lỗi cập nhật. Mã lỗi #U1004"));
        // Only one log line, which carries the detail, and one reporter call, even though
        // describing the code also reports it.
        QCOMPARE(cap.lines(), QStringList("[#U1004] luot updater truoc that bai"));
        QCOMPARE(m_reported, QStringList("U1004"));
        // Outside the description the code reports again.
        ErrorCatalog::report("U1004");
        // m_reported now holds U1004 twice.
        QCOMPARE(m_reported.size(), 2);
    }

    void reportForms()
    {
        kelmtest::MessageCapture cap;
        ErrorCatalog::report("N1002", "");
        ErrorCatalog::report("N1002", QStringLiteral("mạng lỗi"));
        // An empty detail logs the short form, as for N1002 above; an empty code logs nothing and
        // reaches no reporter.
        ErrorCatalog::report("");
        QCOMPARE(cap.lines(), QStringList({"[#N1002]", QStringLiteral("[#N1002] mạng lỗi")}));
        QCOMPARE(m_reported, QStringList({"N1002", "N1002"}));
    }

    void reportFromTheReporterIsDropped()
    {
        int calls = 0;
        // This reporter reports again from inside itself; the inner report is dropped, so it is
        // neither logged nor passed back to the reporter, and nothing recurses.
        ErrorCatalog::setReporter([&](const QString&) {
            ++calls;
            ErrorCatalog::report("S1001", "inner");
        });
        kelmtest::MessageCapture cap;
        ErrorCatalog::report("S1002", "outer");
        QCOMPARE(calls, 1);
        QCOMPARE(cap.lines(), QStringList("[#S1002] outer"));
    }

    void throwingReporterIsSwallowed()
    {
        // The exception thrown by the reporter must not leave report.
        ErrorCatalog::setReporter([](const QString&) { throw std::runtime_error("boom"); });
        ErrorCatalog::report("C1001");
        // The thread is no longer marked as reporting.
        ErrorCatalog::setReporter([this](const QString& code) { m_reported << code; });
        ErrorCatalog::report("C1003");
        // C1001 was never recorded because its reporter threw; only C1003 reaches the new one.
        QCOMPARE(m_reported, QStringList("C1003"));
    }

    void removedReporterStillLogs()
    {
        // An empty function removes the reporter, but logging goes on.
        ErrorCatalog::setReporter({});
        kelmtest::MessageCapture cap;
        ErrorCatalog::report("A1001", "x");
        QCOMPARE(cap.lines(), QStringList("[#A1001] x"));
        QVERIFY(m_reported.isEmpty());
    }

    void reportsFromAnyThread()
    {
        QMutex lock;
        QStringList seen;
        // The reporter runs on each calling thread, so its list is guarded by a mutex.
        ErrorCatalog::setReporter([&](const QString& code) {
            QMutexLocker l(&lock);
            seen << code;
        });
        QList<QThread*> threads;
        for (int i = 0; i < 4; ++i)
            threads << QThread::create([] {
                for (int n = 0; n < 50; ++n)
                    ErrorCatalog::report("N2001", "t");
            });
        // Capture starts before the threads do, so every line they log is counted.
        kelmtest::MessageCapture cap;
        for (QThread* t : threads)
            t->start();
        for (QThread* t : threads) {
            // Each thread must end within 10 s; threads from QThread::create are deleted here by
            // hand.
            QVERIFY(t->wait(10000));
            delete t;
        }
        // All 200 reach both the reporter and the log: a report on one thread is not dropped as
        // nested because another thread is reporting at the same time.
        QCOMPARE(seen.size(), 200);
        QCOMPARE(cap.count("[#N2001] t"), 200);
    }
};

QTEST_GUILESS_MAIN(TestErrorCatalog)
#include "test_errorcatalog.moc"
