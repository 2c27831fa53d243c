/*
 * Owns the feature modules from attach to teardown. attachModules takes the list once and attaches
 * each module to the shared context. startAll and stopAll track started modules by name, and list
 * reports that state. The destructor detaches every module still held.
 */
#include "core/moduleregistry.h"

namespace kelm {

ModuleRegistry::~ModuleRegistry()
{
    for (const auto& m : m_modules) {
        if (m)
            m->detach();
    }
    m_modules.clear();
    m_started.clear();
    m_attached = false;
}

void ModuleRegistry::attachModules(ModuleList modules)
{
    if (m_attached)
        return;
    // A second call returns before this, so its modules are dropped unattached.
    m_modules = std::move(modules);
    for (const auto& m : m_modules) {
        if (m && m_context)
            m->attach(*m_context);
    }
    m_attached = true;
}

void ModuleRegistry::startAll()
{
    // Cleared first, so a repeated start leaves no stale names.
    m_started.clear();
    for (const auto& m : m_modules) {
        if (!m)
            continue;
        m->start();
        // Keyed by name, so modules sharing a name show as started together in list().
        m_started.insert(m->name());
    }
}

void ModuleRegistry::stopAll()
{
    for (const auto& m : m_modules) {
        if (m)
            m->stop();
    }
    m_started.clear();
}

QVector<ModuleInfo> ModuleRegistry::list() const
{
    QVector<ModuleInfo> rows;
    for (const auto& m : m_modules) {
        if (m)
            rows.append({m->name(), m->displayName(), m->version(), m_started.contains(m->name())});
    }
    return rows;
}

ModuleList builtinModules()
{
    return {};
}

} // namespace kelm
