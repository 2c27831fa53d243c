// libFuzzer entry for the reader of the movie's invoke requests.
#include "core/externalinterface.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString xml = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    kelm::ExternalInterfaceCall call;
    if (!kelm::parseInvokeXml(xml, &call))
        return 0;
    // A request that was read, written again, reads back with the same name
    // and the same number of arguments.
    kelm::ExternalInterfaceCall again;
    if (!kelm::parseInvokeXml(kelm::buildInvokeXml(call.name, call.args), &again) || again.name != call.name ||
        again.args.size() != call.args.size())
        std::abort();
    return 0;
}
