#pragma once

// Base of a COM object with one interface (and the interfaces it derives
// from): an atomic reference count and QueryInterface over the identifiers
// the object answers.

#include "platform/win32/win32_com.h"

#include <atomic>

namespace kelm::win32 {

template <typename Interface> class ComObject : public Interface
{
public:
    virtual ~ComObject() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override
    {
        if (!object)
            return E_POINTER;
        *object = nullptr;
        if (!answers(riid))
            return E_NOINTERFACE;
        AddRef();
        *object = static_cast<Interface*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    virtual bool answers(REFIID riid) const = 0;

private:
    std::atomic<ULONG> m_refs{1};
};

} // namespace kelm::win32
