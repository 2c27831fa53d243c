/*
 * Keeps topic subscriptions and wildcard subscriptions in two lists, numbered from one counter.
 * Each publication goes first to the handlers of the matching topic, then to every wildcard
 * handler, each group in subscription order. Nothing here locks.
 */
#include "core/eventbus.h"

#include <algorithm>

namespace kelm {

int EventBus::subscribe(const QString& topic, TopicHandler handler)
{
    // The two lists share one counter, so an id is unique across both and unsubscribe need not
    // know which list holds it.
    const int id = m_nextId++;
    m_topics.append({id, topic, std::move(handler)});
    return id;
}

int EventBus::subscribeAll(WildcardHandler handler)
{
    const int id = m_nextId++;
    m_wildcards.append({id, std::move(handler)});
    return id;
}

void EventBus::unsubscribe(int id)
{
    // Both lists are searched; an unknown id removes nothing.
    m_topics.erase(
        std::remove_if(m_topics.begin(), m_topics.end(), [id](const auto& s) { return s.id == id; }),
        m_topics.end());
    m_wildcards.erase(
        std::remove_if(m_wildcards.begin(), m_wildcards.end(), [id](const auto& s) { return s.id == id; }),
        m_wildcards.end());
}

void EventBus::publish(const QString& topic, const QJsonObject& payload)
{
    // Copies first: a handler that changes the subscriptions affects only
    // later publications.
    QVector<TopicHandler> topicHandlers;
    for (const TopicSubscription& s : qAsConst(m_topics)) {
        if (s.topic == topic)
            topicHandlers.append(s.handler);
    }
    QVector<WildcardHandler> wildcardHandlers;
    for (const WildcardSubscription& s : qAsConst(m_wildcards))
        wildcardHandlers.append(s.handler);

    for (const TopicHandler& h : qAsConst(topicHandlers)) {
        // Empty handlers are skipped.
        if (h)
            h(payload);
    }
    for (const WildcardHandler& h : qAsConst(wildcardHandlers)) {
        if (h)
            h(topic, payload);
    }
}

} // namespace kelm
