// libFuzzer run of the manifest reader and the path rule: whatever the bytes,
// no crash, and every path that comes out stays inside the program folder.
#include "updater/updatemanifest.h"

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void checkSafe(const QString& path)
{
    if (path.isEmpty())
        return;
    check(!path.startsWith(QLatin1Char('/')));
    check(!path.contains(QLatin1Char('\\')) && !path.contains(QLatin1Char(':')));
    check(!path.endsWith(QLatin1String(".bak"), Qt::CaseInsensitive));
    for (const QString& part : path.split(QLatin1Char('/')))
        check(!part.isEmpty() && part != QLatin1String(".") && part != QLatin1String(".."));
    check(kelm::UpdateManifest::safeRelativePath(path) == path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    kelm::UpdateManifest m;
    if (kelm::UpdateManifest::parse(bytes, &m)) {
        check(!m.fullVersion.isEmpty() && !m.files.isEmpty());
        for (const kelm::UpdateManifestEntry& e : m.files) {
            check(!e.path.isEmpty());
            checkSafe(e.path);
            check(e.sha256 == e.sha256.toLower());
        }
    }
    checkSafe(kelm::UpdateManifest::safeRelativePath(QString::fromUtf8(bytes)));
    kelm::UpdateManifest::verifySignature(bytes, bytes);
    return 0;
}
