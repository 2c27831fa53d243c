// libFuzzer entry for what the game channel reads from the movie: the
// arguments text of a call, and one message of the older protocol with its
// mapping onto a game method.
#include "bridge/bridgerouter.h"
#include "bridge/legacyroutes.h"

#include <QJsonDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void checkArgs(const QString& text)
{
    bool ok = false;
    const QJsonObject args = kelm::bridge::parseArgs(text, &ok);
    if (!ok) {
        if (!args.isEmpty())
            std::abort();
        return;
    }
    // Accepted arguments, written again, are accepted with the same members.
    bool again = false;
    const QJsonObject back = kelm::bridge::parseArgs(
        QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact)), &again);
    if (!again || back.keys() != args.keys())
        std::abort();
}

void checkLegacy(const QByteArray& bytes)
{
    QString event;
    QJsonValue data;
    QString error;
    if (!kelm::legacy::readMessage(bytes, &event, &data, &error)) {
        if (error.isEmpty())
            std::abort();
        return;
    }
    const kelm::LegacyRoute* route = kelm::legacy::findRoute(event);
    if (!route)
        return;
    kelm::legacy::isAccepted(event, data);
    kelm::legacy::mapArgs(event, data);
    const QString reply = kelm::legacy::replyEventFor(*route, data);
    // The message's own data stands in for a method's result.
    const QJsonValue result = kelm::legacy::mapResult(event, data);
    if (!reply.isEmpty() && !QJsonDocument::fromJson(kelm::legacy::replyText(reply, result)).isObject())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    checkArgs(QString::fromUtf8(bytes));
    checkLegacy(bytes);
    return 0;
}
