/*
 * Holds the UI translation tables in one function-local state and builds them lazily. The first
 * tr, setLanguage or currentLanguage call sets the current language to the default and runs the
 * Vietnamese and English builders, which fill the tables through addTable. tr tries the current
 * language, then the default, then returns the key itself.
 */
#include "core/i18n.h"

namespace kelm::i18n {

namespace {

struct TranslatorState
{
    QHash<QString, TextTable> tables;
    QString current;
    bool built = false;
};

// Used on the GUI thread only; the static gives the one-time creation.
TranslatorState& state()
{
    static TranslatorState s;
    return s;
}

} // namespace

void ensureBuilt()
{
    TranslatorState& s = state();
    // The state lives on the GUI thread only, so this unguarded flag is enough to build at most
    // once.
    if (s.built)
        return;
    // Set first, so that the builders' own calls cannot start a second build.
    s.built = true;
    s.current = defaultLanguage();
    buildVietnameseTable();
    buildEnglishTable();
}

void addTable(const QString& code, const TextTable& table)
{
    // operator[] creates the table on first use, and merging overwrites any earlier text for the
    // same key.
    TextTable& target = state().tables[code];
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        target.insert(it.key(), it.value());
}

std::optional<QString> lookup(const QString& code, const QString& key)
{
    const TranslatorState& s = state();
    // lookup does not build the tables itself, so before the first build it finds nothing.
    const auto table = s.tables.constFind(code);
    if (table == s.tables.cend())
        return std::nullopt;
    const auto text = table->constFind(key);
    if (text == table->cend())
        return std::nullopt;
    return *text;
}

QString tr(const QString& key)
{
    ensureBuilt();
    if (auto text = lookup(state().current, key))
        return *text;
    if (auto text = lookup(defaultLanguage(), key))
        return *text;
    return key;
}

void setLanguage(const QString& code)
{
    ensureBuilt();
    for (const Language& lang : languages()) {
        if (lang.code == code) {
            // Only a code from languages() is ever stored, so current always names a listed
            // language.
            state().current = lang.code;
            return;
        }
    }
}

QString currentLanguage()
{
    ensureBuilt();
    return state().current;
}

const QVector<Language>& languages()
{
    static const QVector<Language> list = {
        {QStringLiteral("vi"), QStringLiteral("Tiếng Việt")},
        {QStringLiteral("en"), QStringLiteral("English")},
    };
    return list;
}

bool isSupported(const QString& code)
{
    for (const Language& lang : languages()) {
        if (lang.code == code)
            return true;
    }
    return false;
}

QString defaultLanguage()
{
    return QStringLiteral("vi");
}

} // namespace kelm::i18n
