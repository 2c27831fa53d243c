#pragma once

// The game movie as the page sees it: a plug-in object whose script-callable
// functions are the movie's own (_zv_resolve, _zv_event, _tool_server_msg,
// PercentLoaded). It records what the program sends it and can stop
// answering to look dead. Tests make it call the program through the page's
// script functions, as the player does through ExternalInterface.
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QVariant>
#include <QWidget>

namespace kelmtest {

class MovieStandIn : public QWidget
{
    Q_OBJECT
public:
    QStringList resolved; // compact JSON of each envelope
    QStringList events;
    QStringList serverMsgs;
    bool dead = false;
    bool hasEventFunction = true;

public slots:
    void _zv_resolve(const QVariantMap& envelope) { resolved << text(envelope); }
    void _zv_event(const QVariantMap& packet) { events << text(packet); }
    void _tool_server_msg(const QString& message) { serverMsgs << message; }
    QVariant PercentLoaded() { return dead ? QVariant() : QVariant(100); }

private:
    static QString text(const QVariantMap& map)
    {
        return QString::fromUtf8(
            QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact));
    }
};

} // namespace kelmtest
