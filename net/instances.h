#pragma once

#include <QList>
#include <QString>

// Other running copies of a program file: this very program's unless a path
// is given.
namespace kelm::instance {

QList<quint32> otherInstances(const QString& programPath = QString());
int countOthers(const QString& programPath = QString());
// Ends them; returns how many could be ended.
int closeOthers(const QString& programPath = QString());

} // namespace kelm::instance
