#pragma once

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

#include <functional>
#include <list>
#include <map>
#include <memory>

namespace kelm {

class BridgeRouter;

namespace bridge {

// Failure codes of the bridge. On the wire only the name travels.
enum class ErrorCode {
    E_UNKNOWN_METHOD,
    E_BAD_ARGS,
    E_DENIED,
    E_NOT_SYNC,
    E_TIMEOUT,
    E_NETWORK,
    E_INTERNAL,
};

// The wire name of a code; anything outside the list is "E_INTERNAL".
QString errorCodeName(ErrorCode code);

extern const char* const kBadArgsMessage;
constexpr int kDefaultTimeoutMs = 20000;
// Bit 0 of MethodSpec::flags: the method may be called synchronously.
constexpr quint32 kFlagSync = 0x1;

// An answer on its way out: the usual success {"id", "ok": true, "result"}
// kept as its parts, so that a transport can write it without the object;
// any other answer as its envelope.
struct Reply
{
    QString id;
    QJsonValue result;
    QJsonObject other;
    bool plainOk = false;

    QJsonObject envelope() const;
};

} // namespace bridge
} // namespace kelm

// Moved by a plain copy of its bytes when a queue of answers grows: its parts
// hold only shared pointers and plain values. Qt 5 leaves QJsonValue and
// QJsonObject undeclared only to keep QList's layout of them.
Q_DECLARE_TYPEINFO(kelm::bridge::Reply, Q_MOVABLE_TYPE);

namespace kelm {
namespace bridge {

// The answer of one call. Lets exactly one answer through; later ones are
// ignored. Held by shared_ptr: the router's pending table, a handler that
// answers later and the time-out timer may all hold it.
class Responder
{
public:
    using Callback = std::function<void(const QJsonObject& envelope)>;

    Responder(const QString& callId, Callback callback);
    // Answers go to the router's pending call `key`.
    Responder(const QString& callId, BridgeRouter* router, const QString& key);

    void ok(const QJsonValue& result);
    void fail(ErrorCode code, const QString& message = QString());
    void finish(QJsonObject envelope);

    bool done() const { return m_done; }
    QString callId() const { return m_callId; }

private:
    void settle(Reply reply);

    QString m_callId;
    Callback m_callback;
    QPointer<BridgeRouter> m_router;
    QString m_key;
    bool m_done = false;
};

using Handler = std::function<void(const QJsonObject& args, const std::shared_ptr<Responder>& responder)>;

struct MethodSpec
{
    QString name;
    int v = 1;
    quint32 flags = 0;
    // 0 or less: no time-out (methods that wait on a modal dialog).
    int timeoutMs = kDefaultTimeoutMs;
    Handler handler;
};

// The one rule for a call's arguments text: blank is {}, otherwise a JSON object.
QJsonObject parseArgs(const QString& argsJson, bool* ok);

// "<generation>:<callId>"
QString pendingKey(quint64 generation, const QString& callId);

// Compact JSON text, keys sorted, as everything the bridge hands to script.
QString compactJson(const QJsonObject& object);

} // namespace bridge

// The JSON method table of the bridge. Asynchronous answers are emitted through
// `answered` on a later event-loop turn; each transport resets the router when
// its page or gate changes, so no answer crosses over.
class BridgeRouter : public QObject
{
    Q_OBJECT
public:
    explicit BridgeRouter(QObject* parent = nullptr);

    void registerMethod(const bridge::MethodSpec& spec);
    bridge::MethodSpec methodFor(const QString& name) const;

    void dispatch(const QString& callId, const QString& method, const QJsonObject& args);
    QJsonObject dispatchSync(const QString& method, const QJsonObject& args);
    QJsonObject describe() const;
    void reset();

    void setContext(const QJsonObject& context) { m_context = context; }
    QJsonObject context() const { return m_context; }
    quint64 generation() const { return m_generation; }
    int pendingCount() const { return m_pending.size(); }

    // Used by an asynchronous responder.
    void deliver(const QString& key, bridge::Reply reply);

    // A failure for a call that a transport refuses before dispatch; "id" only
    // when the call id is non-empty.
    static QJsonObject errorEnvelope(const QString& callId, bridge::ErrorCode code, const QString& message);

signals:
    // The answers given during one turn, in the order given, emitted together
    // on a later turn: a burst costs one emission, not one per answer. A reset
    // drops the answers not yet emitted; a receiver that hands them on one by
    // one stops when the generation changes under it.
    void answered(const QVector<kelm::bridge::Reply>& replies);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    // A running time-out: it holds the responder until it fires or the call ends.
    struct Timeout
    {
        QString key;
        QString method;
        std::shared_ptr<bridge::Responder> responder;
        qint64 due = 0;
    };
    // Time-outs of one length end in the order their calls began.
    using TimeoutList = std::list<Timeout>;
    struct TimeoutRef
    {
        int length;
        TimeoutList::iterator it;
    };
    // A call waiting for its answer, and the time-out that ends it, if any.
    struct Pending
    {
        std::shared_ptr<bridge::Responder> responder;
        bool timed = false;
        TimeoutRef timeout;
    };

    void startTimeout(Pending& pending, const QString& key, const QString& method, int length,
                      const std::shared_ptr<bridge::Responder>& responder);
    std::map<int, TimeoutList>::iterator earliestTimeouts();
    void armTimeouts();
    void expireTimeouts();
    void queue(bridge::Reply reply);
    void flushOutbox();

    QHash<QString, bridge::MethodSpec> m_methods;
    QHash<QString, Pending> m_pending;
    // One timer for all time-outs, set for the first to end: a call costs no
    // timer of its own, and an answered call's time-out is only unlinked.
    std::map<int, TimeoutList> m_timeouts;
    QBasicTimer m_timeoutTimer;
    qint64 m_timerDue = 0;
    QElapsedTimer m_clock;
    QJsonObject m_context;
    quint64 m_generation = 1;
    // pendingKey(m_generation, callId) less the call id.
    QString m_keyPrefix;
    // Answers waiting for the next turn, in the order they were given.
    QVector<bridge::Reply> m_outbox;
    bool m_flushPosted = false;
};

} // namespace kelm
