#pragma once

#include <QObject>

class QEvent;

namespace kelm {

// The base of objects published into page script. Script reaches every public
// slot of a published object, the inherited deleteLater included, so these
// refuse deferred deletion; their owner deletes them directly. Publish such a
// face that forwards to the real object, never the object itself.
//
// Script also reaches the inherited signals and can tie its own functions to
// them. The engine calls such a function whenever the signal is emitted, also
// once its page or frame is gone, and brings the program down when one throws
// with no script running. Page script may emit them itself
// (`zvNative.destroyed()`), running the functions of pages that are gone too;
// that holds, as script is running then. Native code never emits them while a
// function can be tied: script cannot set the object's name (the property
// below hides QObject's writable one), nothing of ours names these objects,
// and the destructor unties every function before QObject's emits
// `destroyed`.
class ScriptObject : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString objectName READ objectName)
public:
    using QObject::QObject;
    ~ScriptObject() override;

protected:
    bool event(QEvent* event) override;
};

} // namespace kelm
