/*
 * Routes JSON method calls from a page to registered handlers and carries each call's single
 * answer back. dispatch records a pending entry keyed by the generation prefix plus the call id,
 * creates a Responder bound to that key, may start a time-out, and then runs the handler. The
 * responder's first ok, fail or finish goes through deliver, which drops the pending entry and its
 * time-out and queues the reply for one batched answered emission on a later turn. dispatchSync
 * instead captures the envelope through a callback and returns it at once. reset bumps the
 * generation, so keys, time-outs and queued answers of the old page are left behind.
 */
#include "bridge/bridgerouter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QTimerEvent>

#include <algorithm>
#include <utility>

namespace kelm {
namespace bridge {

// Shared text for arguments that parseArgs rejects; transports send it with E_BAD_ARGS.
const char* const kBadArgsMessage = "args must be a JSON object";

QString errorCodeName(ErrorCode code)
{
    // E_INTERNAL breaks out of the switch so that the fallback return also covers values outside
    // the enum.
    switch (code) {
    case ErrorCode::E_UNKNOWN_METHOD:
        return QStringLiteral("E_UNKNOWN_METHOD");
    case ErrorCode::E_BAD_ARGS:
        return QStringLiteral("E_BAD_ARGS");
    case ErrorCode::E_DENIED:
        return QStringLiteral("E_DENIED");
    case ErrorCode::E_NOT_SYNC:
        return QStringLiteral("E_NOT_SYNC");
    case ErrorCode::E_TIMEOUT:
        return QStringLiteral("E_TIMEOUT");
    case ErrorCode::E_NETWORK:
        return QStringLiteral("E_NETWORK");
    case ErrorCode::E_INTERNAL:
        break;
    }
    return QStringLiteral("E_INTERNAL");
}

namespace {

QJsonObject errorObject(ErrorCode code, const QString& message)
{
    // Only the code's name travels; the message key is left out when empty, so fail(code) with the
    // default message yields just {"code": name}.
    QJsonObject error{{QStringLiteral("code"), errorCodeName(code)}};
    if (!message.isEmpty())
        error.insert(QStringLiteral("message"), message);
    return error;
}

} // namespace

QJsonObject Reply::envelope() const
{
    // Non-plain replies already carry their full envelope; plain ones are rebuilt from id and
    // result.
    if (!plainOk)
        return other;
    // Filling in a ready object of the answer's shape costs half of building one key by key.
    static const QJsonObject shape{{QStringLiteral("id"), QString()},
                                   {QStringLiteral("ok"), true},
                                   {QStringLiteral("result"), QJsonValue()}};
    // The inserts overwrite the shape's id and null result, e.g. id "7" and result 5 give
    // {"id":"7","ok":true,"result":5}.
    QJsonObject envelope = shape;
    envelope.insert(QStringLiteral("id"), id);
    envelope.insert(QStringLiteral("result"), result);
    return envelope;
}

Responder::Responder(const QString& callId, Callback callback)
    : m_callId(callId), m_callback(std::move(callback))
{
}

Responder::Responder(const QString& callId, BridgeRouter* router, const QString& key)
    : m_callId(callId), m_router(router), m_key(key)
{
}

void Responder::ok(const QJsonValue& result)
{
    // Once settled, later ok, fail or finish calls do nothing, so a handler and a time-out racing
    // on one call still give a single answer.
    if (m_done)
        return;
    Reply reply;
    reply.id = m_callId;
    if (result.isUndefined()) {
        // An undefined value leaves the key out of the envelope.
        reply.other = QJsonObject{{QStringLiteral("id"), m_callId}, {QStringLiteral("ok"), true}};
    } else {
        reply.result = result;
        // Kept as parts, so a transport can write the answer without building the object.
        reply.plainOk = true;
    }
    settle(std::move(reply));
}

void Responder::fail(ErrorCode code, const QString& message)
{
    if (m_done)
        return;
    Reply reply;
    reply.id = m_callId;
    reply.other = QJsonObject{{QStringLiteral("error"), errorObject(code, message)},
                              {QStringLiteral("id"), m_callId},
                              {QStringLiteral("ok"), false}};
    settle(std::move(reply));
}

void Responder::finish(QJsonObject envelope)
{
    if (m_done)
        return;
    // The call id replaces any "id" the handler put in the envelope; the rest passes through as
    // given.
    envelope.insert(QStringLiteral("id"), m_callId);
    Reply reply;
    reply.id = m_callId;
    reply.other = std::move(envelope);
    settle(std::move(reply));
}

void Responder::settle(Reply reply)
{
    // Marked done before delivery, so an answer given again from inside deliver or the callback is
    // ignored.
    m_done = true;
    // A non-empty key means the router-bound constructor; if the router has been deleted, the
    // QPointer is null and the answer is dropped.
    if (!m_key.isEmpty()) {
        // Copied first: the router drops its holder of this responder, maybe the last.
        const QPointer<BridgeRouter> router = m_router;
        const QString key = m_key;
        if (router)
            router->deliver(key, std::move(reply));
        return;
    }
    // Moved out first: the callback may drop the last other holder of this responder.
    Callback cb = std::move(m_callback);
    m_callback = nullptr;
    if (cb)
        cb(reply.envelope());
}

QString pendingKey(quint64 generation, const QString& callId)
{
    // pendingKey(3, "a1") gives "3:a1"; with an empty call id it gives the prefix "3:" that the
    // router caches.
    return QString::number(generation) + QLatin1Char(':') + callId;
}

QString compactJson(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

} // namespace bridge

using bridge::ErrorCode;
using bridge::Responder;

BridgeRouter::BridgeRouter(QObject* parent)
    : QObject(parent), m_keyPrefix(bridge::pendingKey(m_generation, QString()))
{
    // All time-out deadlines are measured against this clock.
    m_clock.start();
}

void BridgeRouter::registerMethod(const bridge::MethodSpec& spec)
{
    // A second registration under the same name replaces the first.
    m_methods.insert(spec.name, spec);
}

bridge::MethodSpec BridgeRouter::methodFor(const QString& name) const
{
    // An unknown name yields a default spec with an empty name and no handler.
    return m_methods.value(name, bridge::MethodSpec());
}

void BridgeRouter::dispatch(const QString& callId, const QString& method, const QJsonObject& args)
{
    const QString key = m_keyPrefix + callId;
    if (m_pending.contains(key)) {
        // The id names a call still waiting: this one is refused, so that each
        // call ends once, with its own answer.
        bridge::Reply reply;
        reply.id = callId;
        reply.other = QJsonObject{{QStringLiteral("error"),
                                   bridge::errorObject(ErrorCode::E_BAD_ARGS,
                                                       QStringLiteral("call id already pending: ") + callId)},
                                  {QStringLiteral("id"), callId},
                                  {QStringLiteral("ok"), false}};
        queue(std::move(reply));
        return;
    }
    // The responder carries the key, so its answer goes through deliver and not straight to the
    // caller.
    auto responder = std::make_shared<Responder>(callId, this, key);
    // Recorded before the lookup, so refusals reach the caller the same way.
    Pending& pending = m_pending[key];
    pending.responder = responder;

    const auto it = m_methods.constFind(method);
    if (it == m_methods.constEnd()) {
        // This fail settles at once: deliver removes the pending entry just added and queues the
        // refusal.
        responder->fail(ErrorCode::E_UNKNOWN_METHOD, method);
        return;
    }
    // A copy: the handler may register methods.
    const bridge::Handler handler = it->handler;
    // The time-out starts before the handler runs; a handler that answers at once unlinks it again
    // in deliver.
    if (it->timeoutMs > 0)
        startTimeout(pending, key, method, it->timeoutMs, responder);
    // A spec without a handler leaves the call pending until its time-out, if any, fails it.
    if (handler)
        handler(args, responder);
}

void BridgeRouter::deliver(const QString& key, bridge::Reply reply)
{
    const auto it = m_pending.find(key);
    // Unknown keys, such as an answer from an older generation or a second delivery, are ignored.
    if (it == m_pending.end())
        return;
    // The local copy keeps the responder alive until this returns, since the pending entry may
    // hold its last reference.
    const Pending pending = std::move(it.value());
    m_pending.erase(it);
    // The stored iterator unlinks the time-out without a search and drops its hold on the
    // responder.
    if (pending.timed)
        m_timeouts[pending.timeout.length].erase(pending.timeout.it);
    queue(std::move(reply));
}

void BridgeRouter::queue(bridge::Reply reply)
{
    // Emitted on a later turn, never inside the caller's own script call. All
    // answers of a turn share one posted event: a burst costs one, not one each.
    m_outbox.append(std::move(reply));
    if (!m_flushPosted) {
        m_flushPosted = true;
        QMetaObject::invokeMethod(this, &BridgeRouter::flushOutbox, Qt::QueuedConnection);
    }
}

void BridgeRouter::flushOutbox()
{
    // Cleared and swapped out before emitting, so answers queued by receivers of answered form a
    // new batch with a freshly posted flush.
    m_flushPosted = false;
    const QVector<bridge::Reply> out = std::exchange(m_outbox, {});
    if (!out.isEmpty())
        emit answered(out);
}

QJsonObject BridgeRouter::dispatchSync(const QString& method, const QJsonObject& args)
{
    // A synchronous handler fills the holder through ok, fail or finish; the envelope carries an
    // empty "id".
    auto holder = std::make_shared<QJsonObject>();
    auto responder =
        std::make_shared<Responder>(QString(), [holder](const QJsonObject& envelope) { *holder = envelope; });

    const auto it = m_methods.constFind(method);
    if (it == m_methods.constEnd()) {
        responder->fail(ErrorCode::E_UNKNOWN_METHOD, method);
    } else if (!(it->flags & bridge::kFlagSync)) {
        // Methods without kFlagSync are refused rather than run; synchronous calls never get a
        // time-out.
        responder->fail(ErrorCode::E_NOT_SYNC, method);
    } else {
        // A copy, as in dispatch, because the handler may change the method table.
        const bridge::MethodSpec spec = it.value();
        if (spec.handler)
            spec.handler(args, responder);
        // A handler that would only answer later leaves the caller without a result, so it is
        // failed here; its later answer is then ignored.
        if (!responder->done())
            responder->fail(ErrorCode::E_INTERNAL, QStringLiteral("sync handler did not settle: ") + method);
    }
    return *holder;
}

QJsonObject BridgeRouter::describe() const
{
    QStringList names = m_methods.keys();
    // Sorted so that the same table always describes the same way, e.g. "noop" before "store.get".
    std::sort(names.begin(), names.end());
    QJsonArray methods;
    for (const QString& name : names) {
        const bridge::MethodSpec& spec = m_methods[name];
        methods.append(QJsonObject{{QStringLiteral("n"), spec.name},
                                   {QStringLiteral("v"), spec.v},
                                   {QStringLiteral("sync"), bool(spec.flags & bridge::kFlagSync)}});
    }
    // Context keys come first; "bridge" and "methods" overwrite any keys of the same name.
    QJsonObject out = m_context;
    out.insert(QStringLiteral("bridge"), 1);
    out.insert(QStringLiteral("methods"), methods);
    return out;
}

void BridgeRouter::startTimeout(Pending& pending, const QString& key, const QString& method, int length,
                                const std::shared_ptr<bridge::Responder>& responder)
{
    // Grouped by length: within one list, entries appended later end later, so each list stays in
    // due order.
    TimeoutList& list = m_timeouts[length];
    list.push_back(Timeout{key, method, responder, m_clock.elapsed() + length});
    pending.timed = true;
    // The iterator of the new entry lets deliver unlink it in constant time; std::list keeps it
    // valid while other entries come and go.
    pending.timeout = TimeoutRef{length, std::prev(list.end())};
    // Re-armed only when idle or when this deadline is earlier than the one armed.
    if (!m_timeoutTimer.isActive() || list.back().due < m_timerDue)
        armTimeouts();
}

// The list whose first time-out ends soonest; end() when none is left.
std::map<int, BridgeRouter::TimeoutList>::iterator BridgeRouter::earliestTimeouts()
{
    auto first = m_timeouts.end();
    // Only each list's front needs checking, since each list is in due order; the scan costs one
    // step per distinct length.
    for (auto it = m_timeouts.begin(); it != m_timeouts.end(); ++it) {
        if (!it->second.empty() &&
            (first == m_timeouts.end() || it->second.front().due < first->second.front().due))
            first = it;
    }
    return first;
}

// Set for the first time-out to end; a later one never moves it.
void BridgeRouter::armTimeouts()
{
    const auto first = earliestTimeouts();
    if (first == m_timeouts.end()) {
        m_timeoutTimer.stop();
        return;
    }
    m_timerDue = first->second.front().due;
    // A deadline already past gives a zero interval, e.g. due 1000 at elapsed 1200 fires on the
    // next timer turn.
    m_timeoutTimer.start(int(qMax<qint64>(0, m_timerDue - m_clock.elapsed())), this);
}

void BridgeRouter::expireTimeouts()
{
    for (;;) {
        // The earliest of the lists' first entries, if it has ended.
        const auto earliest = earliestTimeouts();
        if (earliest == m_timeouts.end() || earliest->second.front().due > m_clock.elapsed())
            break;
        TimeoutList* const first = &earliest->second;
        // Copied before pop_front, so the responder survives until fail has run.
        const Timeout timeout = first->front();
        const auto pending = m_pending.find(timeout.key);
        if (pending != m_pending.end())
            pending->timed = false;
        first->pop_front();
        // Settles through deliver, which removes the pending entry and queues E_TIMEOUT with the
        // method name as message.
        timeout.responder->fail(ErrorCode::E_TIMEOUT, timeout.method);
    }
    // Armed for what remains, or stopped when every list is empty.
    armTimeouts();
}

void BridgeRouter::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_timeoutTimer.timerId()) {
        QObject::timerEvent(event);
        return;
    }
    // Stopped because QBasicTimer repeats; armTimeouts starts it again if any time-out remains.
    m_timeoutTimer.stop();
    expireTimeouts();
}

void BridgeRouter::reset()
{
    // New calls get keys with the new prefix, so responders still held by old handlers find no
    // entry in deliver.
    ++m_generation;
    m_keyPrefix = bridge::pendingKey(m_generation, QString());
    m_pending = {};
    m_outbox.clear();
    // Answers of the old generation are dropped anyway.
    m_timeouts.clear();
    m_timeoutTimer.stop();
}

QJsonObject BridgeRouter::errorEnvelope(const QString& callId, ErrorCode code, const QString& message)
{
    QJsonObject envelope{{QStringLiteral("ok"), false},
                         {QStringLiteral("error"), bridge::errorObject(code, message)}};
    if (!callId.isEmpty())
        envelope.insert(QStringLiteral("id"), callId);
    return envelope;
}

} // namespace kelm
