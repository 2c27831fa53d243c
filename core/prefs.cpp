/*
 * Turns values from the key-value store into valid preferences: the flash mode, the game size
 * percent and the interface language. Each reader falls back to a default when the store is null.
 * When the store has not been loaded yet, each reader logs a warning through warnIfNotLoaded,
 * because the values it gets are then only defaults. The *From functions parse a raw stored value
 * apart from the store, so the two steps can be used separately.
 */
#include "core/prefs.h"
#include "core/jsonnumber.h"

#include "core/i18n.h"
#include "core/keyvaluestore.h"
#include "core/tarnax.h"

#include <QDebug>

#include <cstdlib>

namespace kelm::prefs {

namespace {

const QString kGame = QStringLiteral("game");

// Before load() the store is empty, so the default follows.
void warnIfNotLoaded(const KeyValueStore* store, const char* tag, const QString& what)
{
    // This only logs; the caller still reads the store and gets its defaults.
    if (!store->isLoaded())
        qWarning().noquote() << QStringLiteral(
                                    "[%1] %2 TRƯỚC khi KeyValueStore được load() — sẽ ra mặc định, lựa "
                                    "chọn đã lưu của người dùng bị bỏ qua")
                                    .arg(QLatin1String(tag), what);
}

} // namespace

QString flashModeName(FlashMode mode)
{
    return mode == FlashMode::ActiveX ? QStringLiteral("activex") : QStringLiteral("npapi");
}

QString flashModeLabel(FlashMode mode)
{
    return i18n::tr(mode == FlashMode::ActiveX ? QStringLiteral("flash.mode.activex")
                                               : QStringLiteral("flash.mode.npapi"));
}

QString activeXMissingText()
{
    return QStringLiteral("thieu tarnax.dll — mode ActiveX tat, dung NPAPI");
}

bool activeXAvailable()
{
    return tarnaxLoaded() && TarnaxLoader::isAvailable();
}

FlashMode flashModeFrom(const QJsonValue& stored, const std::function<bool()>& available)
{
    const QString text = stored.isString() ? stored.toString() : QString();
    // Only an explicit "npapi", in any letter case, forces NPAPI. A non-string value reads as
    // empty text and falls through to the availability check.
    if (text.compare(QLatin1String("npapi"), Qt::CaseInsensitive) == 0)
        return FlashMode::Npapi;
    // An explicit ActiveX choice and no choice both mean ActiveX where it runs.
    return available() ? FlashMode::ActiveX : FlashMode::Npapi;
}

FlashMode flashMode(const KeyValueStore* store)
{
    // Without a store there is no saved choice, so the mode follows what can run here.
    if (!store)
        return activeXAvailable() ? FlashMode::ActiveX : FlashMode::Npapi;
    warnIfNotLoaded(store, "flashmode", QStringLiteral("đọc tuỳ chọn"));
    // activeXAvailable is passed as a function, so tarnax is loaded only when the stored value is
    // not npapi.
    return flashModeFrom(store->value(kGame, QStringLiteral("flashMode")), &activeXAvailable);
}

const QVector<int>& gameSizePercents()
{
    static const QVector<int> sizes = {60, 75, 100, 125, 150, 175, 200};
    return sizes;
}

int nearestGameSizePercent(int percent)
{
    const QVector<int>& sizes = gameSizePercents();
    if (sizes.isEmpty())
        return 100;
    int best = sizes.first();
    // The differences are taken in 64 bits, so a percent near the int limits cannot overflow. A
    // size replaces best only when it is strictly closer. Example: 87 is 12 from 75 and 13 from
    // 100, so it gives 75.
    qint64 bestDiff = std::llabs(qint64(percent) - best);
    for (int size : sizes) {
        const qint64 diff = std::llabs(qint64(percent) - size);
        if (diff < bestDiff) {
            best = size;
            bestDiff = diff;
        }
    }
    return best;
}

int gameSizePercentFrom(const QJsonValue& stored)
{
    // A non-number, including a numeric string, gives 100.
    if (!stored.isDouble())
        return 100;
    // A page can store any number.
    return nearestGameSizePercent(saturatingInt(stored.toDouble()));
}

int gameSizePercent(const KeyValueStore* store)
{
    if (!store)
        return 100;
    warnIfNotLoaded(store, "gamesize", QStringLiteral("đọc tuỳ chọn"));
    return gameSizePercentFrom(store->value(kGame, QStringLiteral("sizePercent")));
}

QString uiLanguage(const KeyValueStore* store)
{
    if (!store)
        return i18n::defaultLanguage();
    warnIfNotLoaded(store, "uilang", QStringLiteral("đọc ngôn ngữ"));
    const QJsonValue v = store->value(QStringLiteral("ui"), QStringLiteral("lang"));
    const QString code = v.isString() ? v.toString() : QString();
    // An unsupported or non-string code reads as the default language.
    return i18n::isSupported(code) ? code : i18n::defaultLanguage();
}

QString setUiLanguage(KeyValueStore* store, const QString& code)
{
    // The store receives the code in force, so an unsupported code is never written.
    const QString inForce = i18n::isSupported(code) ? code : i18n::defaultLanguage();
    if (store)
        store->setValue(QStringLiteral("ui"), QStringLiteral("lang"), inForce);
    return inForce;
}

} // namespace kelm::prefs
