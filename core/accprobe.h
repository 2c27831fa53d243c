#pragma once

#include <QString>

namespace kelm::accprobe {

// One line describing the accessibility state, printed by "--acc-probe".
QString statusReport();
// Logs the same state at start-up.
void logStatus();
// Installs the application-wide accessibility request filter.
void installGlobalFilter();

} // namespace kelm::accprobe
