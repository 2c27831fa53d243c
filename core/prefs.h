#pragma once

#include <QJsonValue>
#include <QString>
#include <QVector>

#include <functional>

namespace kelm {

class KeyValueStore;

enum class FlashMode { Npapi = 0, ActiveX = 1 };

// The user's choices that survive a restart, read from the key-value store.
// Whatever is stored turns into a valid choice; a store may be null.
namespace prefs {

QString flashModeName(FlashMode mode);
QString flashModeLabel(FlashMode mode);
QString activeXMissingText();

// tarnax loads and the control can run here.
bool activeXAvailable();
FlashMode flashMode(const KeyValueStore* store);
// The stored value read as a mode; availability is asked only when needed.
FlashMode flashModeFrom(const QJsonValue& stored, const std::function<bool()>& activeXAvailable);

const QVector<int>& gameSizePercents();
int nearestGameSizePercent(int percent);
int gameSizePercent(const KeyValueStore* store);
int gameSizePercentFrom(const QJsonValue& stored);

QString uiLanguage(const KeyValueStore* store);
// Stores the code when supported, else "vi"; returns the code in force.
QString setUiLanguage(KeyValueStore* store, const QString& code);

} // namespace prefs
} // namespace kelm
