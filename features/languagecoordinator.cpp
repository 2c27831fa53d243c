/*
 * Switches the UI language on request: the code is checked against the supported list and stored
 * as the preference. It then becomes the active text set, menus and web windows retranslate, and
 * the page bridge and every web window get a "ui:language" event carrying the stored code.
 */
#include "features/languagecoordinator.h"

#include "bridge/nativebridge.h"
#include "core/i18n.h"
#include "core/prefs.h"
#include "features/menucontroller.h"
#include "features/webwindowmanager.h"

#include <QJsonObject>

namespace kelm {

LanguageCoordinator::LanguageCoordinator(KeyValueStore* store, MenuController* menus,
                                         WebWindowManager* windows, PageBridgeRef pageBridge, QObject* parent)
    : QObject(parent), m_store(store), m_menus(menus), m_windows(windows), m_pageBridge(std::move(pageBridge))
{
}

bool LanguageCoordinator::apply(const QString& code)
{
    if (!i18n::isSupported(code)) {
        qWarning("[lang] ma ngon ngu khong ho tro: %s", qPrintable(code));
        return false;
    }
    // The stored value, not the raw code, is used from here on, both for the switch and in the
    // event.
    const QString lang = prefs::setUiLanguage(m_store, code);
    i18n::ensureBuilt();
    // The list is built before the search; a stored code missing from it leaves the active
    // language as it was.
    for (const i18n::Language& l : i18n::languages()) {
        if (l.code == lang) {
            i18n::setLanguage(lang);
            break;
        }
    }
    if (m_menus)
        m_menus->retranslate();
    if (m_windows)
        m_windows->retranslate();

    const QJsonObject data{{QStringLiteral("lang"), lang}};
    if (NativeBridge* bridge = m_pageBridge ? m_pageBridge() : nullptr)
        bridge->emitEvent(QStringLiteral("ui:language"), data);
    if (m_windows)
        m_windows->emitToAll(QStringLiteral("ui:language"), data);
    qInfo("[lang] ngon ngu giao dien: %s", qPrintable(lang));
    return true;
}

} // namespace kelm
