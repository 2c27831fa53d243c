/*
 * Covers EventBus, ModuleRegistry, TaskScheduler and PanelManager. The EventBus slots check the
 * order in which topic handlers and catch-all handlers are called, unsubscription by id, and that
 * handlers added during a publish wait for the next one. RecordingModule appends each lifecycle
 * call to a list owned by the test, so the registry slot can compare the exact sequence of attach,
 * start, stop and detach, including repeated and ignored calls. The scheduler slots check that
 * tasks run on one worker thread, that a queued task can be cancelled by id, and that destruction
 * waits for a running task.
 */
#include "core/eventbus.h"
#include "core/moduleregistry.h"
#include "core/panelmanager.h"
#include "core/taskscheduler.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <atomic>

using namespace kelm;

namespace {

// Records each lifecycle call into a list the test owns, which must outlive the module.
class RecordingModule : public Module
{
public:
    RecordingModule(const QString& name, QStringList* calls) : m_name(name), m_calls(calls) {}
    QString name() const override { return m_name; }
    // Upper-casing gives a display name distinct from the name, e.g. a becomes A.
    QString displayName() const override { return m_name.toUpper(); }
    QString version() const override { return QStringLiteral("1.0"); }
    void attach(ModuleContext& context) override
    {
        *m_calls << "attach:" + m_name;
        // Keeps the context pointer so the test can check that the registry passed its own.
        context_ = &context;
    }
    void start() override { *m_calls << "start:" + m_name; }
    void stop() override { *m_calls << "stop:" + m_name; }
    void detach() override { *m_calls << "detach:" + m_name; }
    ModuleContext* context_ = nullptr;

private:
    QString m_name;
    QStringList* m_calls;
};

} // namespace

class TestExtensions : public QObject
{
    Q_OBJECT
private slots:
    void publishWithoutSubscribersDoesNothing()
    {
        EventBus bus;
        bus.publish(QStringLiteral("game:none"), {});
    }

    void topicHandlersThenWildcards()
    {
        EventBus bus;
        QStringList seen;
        // The catch-all handler receives the topic as well as the payload.
        bus.subscribeAll([&](const QString& topic, const QJsonObject& p) {
            seen << "all:" + topic + ":" + p.value("n").toString();
        });
        // subscribe returns an id; after the one catch-all subscription above, this first topic
        // handler is expected to get 2.
        const int first =
            bus.subscribe("game:x", [&](const QJsonObject& p) { seen << "x1:" + p.value("n").toString(); });
        bus.subscribe("game:x", [&](const QJsonObject&) { seen << "x2"; });
        // Topics match case-sensitively, so the game:X handler is never called here.
        bus.subscribe("game:X", [&](const QJsonObject&) { seen << "upper"; });
        QCOMPARE(first, 2);

        bus.publish("game:x", {{"n", "a"}});
        // Topic handlers run in the order they subscribed, then the catch-all handlers.
        QCOMPARE(seen, QStringList({"x1:a", "x2", "all:game:x:a"}));

        seen.clear();
        bus.publish("game:y", {{"n", "b"}});
        QCOMPARE(seen, QStringList({"all:game:y:b"}));

        seen.clear();
        bus.unsubscribe(first);
        bus.publish("game:x", {});
        // After id 2 is removed, x2 and the catch-all still run; the missing n reads as an empty
        // string.
        QCOMPARE(seen, QStringList({"x2", "all:game:x:"}));
    }

    void subscriptionDuringPublishWaitsForTheNextOne()
    {
        EventBus bus;
        int late = 0;
        // This handler adds one topic handler and one catch-all handler each time it runs. Neither
        // runs in the publish that added it, so the first publish leaves late at 0 and the second
        // raises it to 2.
        bus.subscribe("t", [&](const QJsonObject&) {
            bus.subscribe("t", [&](const QJsonObject&) { ++late; });
            bus.subscribeAll([&](const QString&, const QJsonObject&) { ++late; });
        });
        bus.publish("t", {});
        QCOMPARE(late, 0);
        bus.publish("t", {});
        QCOMPARE(late, 2);
    }

    void emptyRegistry()
    {
        // builtinModules gives nothing to attach here, yet the registry still counts as attached.
        ModuleContext ctx;
        ModuleRegistry reg(&ctx);
        reg.attachModules(builtinModules());
        QVERIFY(reg.isAttached());
        reg.startAll();
        reg.stopAll();
        QVERIFY(reg.list().isEmpty());
    }

    void registryLifecycle()
    {
        QStringList calls;
        ModuleContext ctx;
        // Kept as a raw pointer so the context check below can reach it.
        auto* a = new RecordingModule("a", &calls);
        {
            ModuleRegistry reg(&ctx);
            ModuleList mods;
            mods.emplace_back(a);
            mods.emplace_back(nullptr); // empty entries are skipped
            mods.emplace_back(new RecordingModule("b", &calls));
            reg.attachModules(std::move(mods));
            QCOMPARE(a->context_, &ctx);

            ModuleList again;
            again.emplace_back(new RecordingModule("c", &calls));
            reg.attachModules(std::move(again)); // attached already: ignored

            // Only a and b are listed: the null entry and the later c are not.
            QCOMPARE(reg.list().size(), 2);
            // Attaching does not start a module.
            QVERIFY(!reg.list().at(0).active);

            reg.startAll();
            // A second startAll starts each module again, which is why start:a and start:b appear
            // twice in the expected calls.
            reg.startAll();
            const auto rows = reg.list();
            QCOMPARE(rows.at(0).name, QStringLiteral("a"));
            QCOMPARE(rows.at(0).displayName, QStringLiteral("A"));
            QCOMPARE(rows.at(0).version, QStringLiteral("1.0"));
            QVERIFY(rows.at(0).active && rows.at(1).active);

            reg.stopAll();
            QVERIFY(!reg.list().at(1).active);
        }
        // Stops follow attach order, and detach runs only when the registry is destroyed at the
        // end of the scope; c never appears.
        QCOMPARE(calls, QStringList({"attach:a", "attach:b", "start:a", "start:b", "start:a", "start:b",
                                     "stop:a", "stop:b", "detach:a", "detach:b"}));
    }

    void schedulerRunsOnItsOneWorkerThread()
    {
        QThread* worker = nullptr;
        QSet<QThread*> threads;
        QMutex lock;
        QSemaphore done;
        {
            TaskScheduler sched;
            worker = sched.workerThread();
            QVERIFY(worker->isRunning());
            QCOMPARE(worker->priority(), QThread::InheritPriority);
            QSemaphore gate;
            // The first task holds the worker, so the second can still be cancelled.
            QCOMPARE(sched.post([&] {
                gate.acquire();
                QMutexLocker l(&lock);
                threads.insert(QThread::currentThread());
                done.release();
            }),
                     1);
            // This task would release 100 permits; cancelling it while the worker is held keeps
            // the total at 6.
            const int dropped = sched.post([&] { done.release(100); });
            QCOMPARE(dropped, 2);
            // cancel succeeds once for a queued task and fails for an id that was already
            // cancelled.
            QVERIFY(sched.cancel(dropped));
            QVERIFY(!sched.cancel(dropped));
            for (int i = 0; i < 5; ++i) {
                sched.post([&] {
                    QMutexLocker l(&lock);
                    threads.insert(QThread::currentThread());
                    done.release();
                });
            }
            gate.release();
            // Six permits: one from the gated task and five from the loop.
            QVERIFY(done.tryAcquire(6, 10000));
            // Every task ran on one thread, not the test thread, and it is the thread workerThread
            // returned.
            QCOMPARE(threads.size(), 1);
            QVERIFY(!threads.contains(QThread::currentThread()));
            QCOMPARE(*threads.begin(), worker);
        }
        // The destructor waited for the thread.
        QCOMPARE(done.available(), 0);
    }

    void schedulerStopsWithPendingWork()
    {
        std::atomic<int> ran{0};
        {
            TaskScheduler sched;
            QSemaphore started;
            // The task signals that it started, then sleeps 50 ms, so the scope ends while it is
            // still running.
            sched.post([&] {
                started.release();
                QThread::msleep(50);
                ++ran;
            });
            QVERIFY(started.tryAcquire(1, 10000));
        }
        // The running task finished before the scheduler was gone.
        QCOMPARE(ran.load(), 1);
    }

    void panelManagerHoldsTheWindow()
    {
        // Built with no window, mainWindow reports null.
        PanelManager pm(nullptr);
        QVERIFY(!pm.mainWindow());
    }
};

QTEST_GUILESS_MAIN(TestExtensions)
#include "test_extensions.moc"
