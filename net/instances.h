#pragma once

#include <QList>

// Other running copies of this very program file.
namespace kelm::instance {

QList<quint32> otherInstances();
int countOthers();
// Ends them; returns how many could be ended.
int closeOthers();

} // namespace kelm::instance
