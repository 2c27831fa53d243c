#pragma once

#include <QHash>
#include <QString>
#include <QVector>

#include <optional>

// The UI texts in Vietnamese and English. Texts are looked up when they are
// shown; whatever must follow a language switch keeps keys, not texts.
namespace kelm::i18n {

struct Language
{
    QString code;
    QString nativeName;
};

using TextTable = QHash<QString, QString>;

// The text of key in the current language, else its Vietnamese text, else the
// key itself. Placeholders ("%1") are left for the caller to fill.
QString tr(const QString& key);
// Switches to a supported code (compared exactly); anything else is ignored.
void setLanguage(const QString& code);
QString currentLanguage();
// Vietnamese first, then English: the order of the language menu.
const QVector<Language>& languages();
bool isSupported(const QString& code);
QString defaultLanguage();

void addTable(const QString& code, const TextTable& table);
std::optional<QString> lookup(const QString& code, const QString& key);
void ensureBuilt();
void buildVietnameseTable();
void buildEnglishTable();

} // namespace kelm::i18n
