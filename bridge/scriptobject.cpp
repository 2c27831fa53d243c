#include "bridge/scriptobject.h"

#include <QEvent>

namespace kelm {

ScriptObject::~ScriptObject()
{
    // Only pages tie to these signals; none of ours listens to them.
    QObject::disconnect(this, nullptr, nullptr, nullptr);
}

bool ScriptObject::event(QEvent* event)
{
    if (event->type() == QEvent::DeferredDelete)
        return true;
    return QObject::event(event);
}

} // namespace kelm
