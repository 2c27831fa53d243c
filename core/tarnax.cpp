#include "core/tarnax.h"

#include "native/tarnax/tarnax_abi.h"
#include "platform/modulelibrary.h"
#include "platform/programpath.h"

#include <QByteArray>
#include <QFileInfo>

#include <memory>

namespace kelm {

namespace {
// Never unloaded: the control and its hooks may still run code from it.
std::unique_ptr<platform::ModuleLibrary> g_tarnax;
} // namespace

bool tarnaxLoaded()
{
    if (g_tarnax)
        return true;
    const QString exe = platform::programFilePath();
    if (exe.isEmpty())
        return false;
    const QString path = QFileInfo(exe).absolutePath() + QLatin1Char('/') +
                         platform::nativeFileName(QStringLiteral("tarnax.dll"));
    g_tarnax = platform::ModuleLibrary::loaded(path);
    if (!g_tarnax)
        g_tarnax = platform::ModuleLibrary::load(path);
    return g_tarnax != nullptr;
}

bool TarnaxLoader::isAvailable(QString* error)
{
    auto fn = g_tarnax
                  ? reinterpret_cast<tx_loader_is_available_fn>(g_tarnax->symbol("tx_loader_is_available"))
                  : nullptr;
    if (!fn)
        return false;
    QByteArray reason(1024, '\0');
    const bool ok = fn(reason.data(), reason.size()) == 1;
    if (!ok && error)
        *error = QString::fromUtf8(reason.constData());
    return ok;
}

} // namespace kelm
