#pragma once

#include <QObject>
#include <QString>

#include <functional>

namespace kelm {

class KeyValueStore;
class MenuController;
class NativeBridge;
class WebWindowManager;

// Switches the UI language at run time: the stored preference, the texts,
// the menus, the web windows and the pages that listen for "ui:language".
class LanguageCoordinator : public QObject
{
    Q_OBJECT
public:
    // The page bridge is asked for at each use: the application may not have
    // built it yet, or may have released it already.
    using PageBridgeRef = std::function<NativeBridge*()>;

    LanguageCoordinator(KeyValueStore* store, MenuController* menus, WebWindowManager* windows,
                        PageBridgeRef pageBridge, QObject* parent = nullptr);

    bool apply(const QString& code);

    KeyValueStore* store() const { return m_store; }

private:
    KeyValueStore* m_store = nullptr;
    MenuController* m_menus = nullptr;
    WebWindowManager* m_windows = nullptr;
    PageBridgeRef m_pageBridge;
};

} // namespace kelm
