#pragma once

#include "core/module.h"

#include <QSet>
#include <QString>
#include <QVector>

#include <memory>
#include <vector>

namespace kelm {

struct ModuleInfo
{
    QString name;
    QString displayName;
    QString version;
    bool active = false;
};

using ModuleList = std::vector<std::unique_ptr<Module>>;

// Owns the feature modules and keeps track of which are started.
class ModuleRegistry
{
public:
    explicit ModuleRegistry(ModuleContext* context) : m_context(context) {}
    ~ModuleRegistry();
    ModuleRegistry(const ModuleRegistry&) = delete;
    ModuleRegistry& operator=(const ModuleRegistry&) = delete;

    // Takes the modules and attaches each; does nothing once attached.
    void attachModules(ModuleList modules);
    void startAll();
    void stopAll();
    QVector<ModuleInfo> list() const;
    bool isAttached() const { return m_attached; }

private:
    ModuleContext* m_context;
    ModuleList m_modules;
    QSet<QString> m_started;
    bool m_attached = false;
};

// The modules built into this program.
ModuleList builtinModules();

} // namespace kelm
