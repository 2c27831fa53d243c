#pragma once

// Records every answer a router emits, one envelope each and in order, as the
// router hands over a turn's answers together.
#include "bridge/bridgerouter.h"

#include <QJsonObject>
#include <QList>
#include <QTest>

namespace kelmtest {

class AnswerSpy : public QList<QJsonObject>
{
public:
    explicit AnswerSpy(kelm::BridgeRouter* router)
    {
        m_connection = QObject::connect(router, &kelm::BridgeRouter::answered,
                                        [this](const QVector<kelm::bridge::Reply>& replies) {
                                            for (const kelm::bridge::Reply& reply : replies)
                                                append(reply.envelope());
                                        });
    }
    ~AnswerSpy() { QObject::disconnect(m_connection); }
    AnswerSpy(const AnswerSpy&) = delete;
    AnswerSpy& operator=(const AnswerSpy&) = delete;

    // Waits for one more answer, as QSignalSpy::wait waits for one more emission.
    bool wait(int timeoutMs = 5000)
    {
        const int before = size();
        return QTest::qWaitFor([&] { return size() > before; }, timeoutMs);
    }

private:
    QMetaObject::Connection m_connection;
};

} // namespace kelmtest
