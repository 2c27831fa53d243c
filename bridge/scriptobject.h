#pragma once

#include <QObject>

class QEvent;

namespace kelm {

// The base of objects published into page script. Script reaches every public
// slot of a published object, the inherited deleteLater included, so these
// refuse deferred deletion; their owner deletes them directly. Publish such a
// face that forwards to the real object, never the object itself.
class ScriptObject : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

protected:
    bool event(QEvent* event) override;
};

} // namespace kelm
