/*
 * Checks that switching the interface language through LanguageCoordinator reaches i18n, the
 * stored preference, the menu texts and the web page in one call. A real menu controller and a
 * bridge to a locally served page are built first; then the coordinator is driven with supported,
 * unsupported and missing collaborators. The page script records every native packet it receives,
 * so the test reads back exactly what the bridge sent.
 */
#include "../support/testutil.h"
#include "bridge/bridgerouter.h"
#include "bridge/nativebridge.h"
#include "core/deployment.h"
#include "core/diskwriter.h"
#include "core/i18n.h"
#include "core/keyvaluestore.h"
#include "core/module.h"
#include "core/prefs.h"
#include "features/languagecoordinator.h"
#include "features/menucontroller.h"
#include "game/mainwindow.h"
#include "net/memorynetworkreply.h"
#include "net/platformnetworkmanager.h"
#include "net/requestinterceptor.h"

#include <QJsonDocument>
#include <QMenu>
#include <QSignalSpy>
#include <QWebFrame>
#include <QWebPage>
#include <QtTest>

namespace {

// The deployment's web UI origin; the fixture page is loaded from it.
const QString kOrigin = QStringLiteral("https://ui.kelm.test");

// Answers every request with one fixed HTML page, whatever the URL, so no network is needed.
class FixturePages : public kelm::RequestInterceptor
{
public:
    QNetworkReply* intercept(QNetworkAccessManager::Operation op, const QNetworkRequest& request, QIODevice*,
                             QNetworkAccessManager* manager) override
    {
        // The script defines the page's native packet handler, which appends each packet as a JSON
        // string to window.packets for the test to read.
        return new kelm::MemoryNetworkReply(op, request, QByteArrayLiteral("text/html; charset=utf-8"),
                                            "<html><head><script>window.packets = [];"
                                            "window.__zvOnNativePacket = function (p) {"
                                            " packets.push(JSON.stringify(p)); };</script></head></html>",
                                            manager);
    }
};

} // namespace

class TestLanguageCoordinator : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        kelm::setDeployment(kelm::DeploymentSettings(QJsonObject{{"webUiOrigin", kOrigin}}));
    }
    // Every test starts from Vietnamese, so switching to "en" is a real change.
    void init() { kelm::i18n::setLanguage("vi"); }

    void switchesEverything()
    {
        kelm::KeyValueStore store;
        store.load();
        kelm::MainWindow window;
        kelm::ModuleContext context;
        kelm::MenuController menus(&window, &context, kelm::MenuTable::build());
        menus.build();
        // The Home screen is applied so a bar exists before the switch; the Game menus checked
        // below are still hidden at that point.
        menus.applyScreen(kelm::NavigationController::Home);

        QWebPage page;
        FixturePages pages;
        auto* nam = new kelm::PlatformNetworkManager(&page);
        nam->addInterceptor(&pages, 1);
        page.setNetworkAccessManager(nam);
        kelm::BridgeRouter router;
        kelm::NativeBridge bridge(&router);
        bridge.attachFrame(page.mainFrame());
        QSignalSpy loaded(&page, &QWebPage::loadFinished);
        page.mainFrame()->load(QUrl(kOrigin + "/clientui/kt/home.html"));
        // The bridge is attached before the load so the page is bridged once it has finished
        // loading.
        QVERIFY(loaded.wait(10000));

        kelm::NativeBridge* bridgeMember = &bridge;
        // The bridge is passed as a getter, so it is looked up on each apply; clearing
        // bridgeMember later stops packets without rebuilding the coordinator.
        kelm::LanguageCoordinator lang(&store, &menus, nullptr, [&bridgeMember]() { return bridgeMember; });
        kelmtest::MessageCapture cap;
        QVERIFY(lang.apply("en"));
        QCOMPARE(kelm::i18n::currentLanguage(), QStringLiteral("en"));
        QCOMPARE(kelm::prefs::uiLanguage(&store), QStringLiteral("en"));
        QCOMPARE(menus.screenMenus(kelm::NavigationController::Game)->menus.value("utils")->title(),
                 QStringLiteral("Tools"));
        // QTRY_COMPARE retries, because the packet may reach the page after apply returns.
        QTRY_COMPARE(page.mainFrame()->evaluateJavaScript("packets").toStringList(),
                     QStringList{R"({"data":{"lang":"en"},"event":"ui:language"})"});
        // The log line is counted, so a switch that logged twice would fail.
        QCOMPARE(cap.count("[lang] ngon ngu giao dien: en"), 1);
        // The menu's language choice is the user's click, not this switch.
        QVERIFY(menus.screenMenus(kelm::NavigationController::Home)->actions.value("lang.vi")->isChecked());

        // An unsupported code changes nothing.
        QVERIFY(!lang.apply("fr"));
        // Codes are matched case-sensitively, so "EN" is refused even though "en" is supported.
        QVERIFY(!lang.apply("EN"));
        // Only the "fr" log line is counted here; nothing is asserted about what "EN" logs.
        QCOMPARE(cap.count("[lang] ma ngon ngu khong ho tro: fr"), 1);
        QCOMPARE(kelm::i18n::currentLanguage(), QStringLiteral("en"));
        QCOMPARE(kelm::prefs::uiLanguage(&store), QStringLiteral("en"));

        // Without a bridge, menus or store the switch still happens.
        bridgeMember = nullptr;
        // Null store and menus and an empty getter are all allowed.
        kelm::LanguageCoordinator bare(nullptr, nullptr, nullptr, {});
        QVERIFY(bare.apply("vi"));
        QCOMPARE(kelm::i18n::currentLanguage(), QStringLiteral("vi"));
        QVERIFY(lang.apply("en"));
        // Lets any queued delivery run, so the packet count below would catch a packet sent
        // through a null bridge.
        QTest::qWait(0);
        QCOMPARE(page.mainFrame()->evaluateJavaScript("packets").toStringList().size(), 1);
    }
};

QTEST_MAIN(TestLanguageCoordinator)
#include "test_languagecoordinator.moc"
