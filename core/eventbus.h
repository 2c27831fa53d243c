#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVector>

#include <functional>

namespace kelm {

// Topic events for feature modules. Handlers run synchronously on the
// publisher's thread: topic handlers first, then wildcard handlers.
class EventBus : public QObject
{
    Q_OBJECT
public:
    using TopicHandler = std::function<void(const QJsonObject& payload)>;
    using WildcardHandler = std::function<void(const QString& topic, const QJsonObject& payload)>;

    explicit EventBus(QObject* parent = nullptr) : QObject(parent) {}

    // Each returns the subscription's id, which unsubscribe takes.
    int subscribe(const QString& topic, TopicHandler handler);
    int subscribeAll(WildcardHandler handler);
    void unsubscribe(int id);

    void publish(const QString& topic, const QJsonObject& payload);

private:
    struct TopicSubscription
    {
        int id;
        QString topic;
        TopicHandler handler;
    };
    struct WildcardSubscription
    {
        int id;
        WildcardHandler handler;
    };

    QVector<TopicSubscription> m_topics;
    QVector<WildcardSubscription> m_wildcards;
    int m_nextId = 1;
};

} // namespace kelm
