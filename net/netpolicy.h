#pragma once

namespace kelm::netpolicy {

// The process-wide TLS policy, installed once at start-up before any request.
void installTlsPolicy();

} // namespace kelm::netpolicy
