#include "../support/testutil.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

// The journey against a program that ends at once: "--clone-worker" without
// an account makes it exit 6 as it starts. Each step fails at once, saying
// how the program ended, instead of waiting out its time-outs.
class TestJourneyFailsFast : public QObject
{
    Q_OBJECT

private slots:
    void everyStepSaysHowTheProgramEnded()
    {
        QTemporaryDir artefacts;
        QVERIFY(artefacts.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KELM_JOURNEY_APP_ARGS"), QStringLiteral("--clone-worker"));
        env.insert(QStringLiteral("KELM_JOURNEY_ARTEFACTS"), artefacts.path());
        const auto r = kelmtest::runProcess(kelmtest::binPath("test_journey"), {}, 1200000, env);
        QVERIFY(r.finished);
        const QString out = QString::fromUtf8(r.out);
        if (out.contains(QLatin1String("SKIP   : TestJourney::initTestCase()")))
            QSKIP("the journey cannot run here");
        QVERIFY2(out.contains(QLatin1String("PASS   : TestJourney::initTestCase()")), qPrintable(out));
        QVERIFY(r.exitCode > 0);

        QStringList failures;
        for (const QString& line : out.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("FAIL!  : TestJourney::")))
                failures << line;
        }
        const QRegularExpression totals(QStringLiteral("Totals: (\\d+) passed, (\\d+) failed, 0 skipped"));
        const auto m = totals.match(out);
        QVERIFY2(m.hasMatch(), qPrintable(out));
        QCOMPARE(m.captured(1).toInt(), 2); // initTestCase and cleanupTestCase
        QCOMPARE(m.captured(2).toInt(), failures.size());
        QVERIFY(!failures.isEmpty());
        for (const QString& f : failures)
            QVERIFY2(f.contains(QLatin1String("KelmTool ended with exit code 6")), qPrintable(f));
        // With the end of its log and what it left of crash reports.
        QVERIFY2(out.contains(QLatin1String("the end of its log:")) &&
                     out.contains(QLatin1String("no crash report")),
                 qPrintable(out));
    }
};

QTEST_GUILESS_MAIN(TestJourneyFailsFast)
#include "test_journeyfailsfast.moc"
