#pragma once

#include <QNetworkReply>

namespace kelm {

// Base of the replies made here: ends one as cancelled the way Qt's own do,
// for listeners of either error signal.
class LocalReply : public QNetworkReply
{
protected:
    using QNetworkReply::QNetworkReply;

    void finishCancelled(const QString& text)
    {
        setError(OperationCanceledError, text);
        setFinished(true);
        QT_WARNING_PUSH
        QT_WARNING_DISABLE_DEPRECATED
        emit error(OperationCanceledError);
        QT_WARNING_POP
        emit errorOccurred(OperationCanceledError);
        emit finished();
    }
};

} // namespace kelm
