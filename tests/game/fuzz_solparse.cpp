// libFuzzer entry for the ".sol" reader.
#include "game/flashlso.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace kelm::flashlso;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    QString name;
    QList<AmfProperty> properties;
    quint32 version = 0;
    if (!parseSol(bytes, &name, &properties, &version))
        return 0;
    // What was read and written once reads back and writes the same bytes.
    const QByteArray written = serializeSol(name, properties, version);
    QString name2;
    QList<AmfProperty> properties2;
    quint32 version2 = 0;
    if (!parseSol(written, &name2, &properties2, &version2) || name2 != name || version2 != version ||
        serializeSol(name2, properties2, version2) != written)
        std::abort();
    return 0;
}
