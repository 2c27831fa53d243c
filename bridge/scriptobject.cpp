#include "bridge/scriptobject.h"

#include <QEvent>

namespace kelm {

bool ScriptObject::event(QEvent* event)
{
    if (event->type() == QEvent::DeferredDelete)
        return true;
    return QObject::event(event);
}

} // namespace kelm
