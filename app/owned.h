#pragma once

#include <functional>

namespace kelm {

// An owning member of the application. Members are declared in the order of
// construction phases' table, so C++ releases them in reverse; each release is
// reported to an optional observer so that order can be checked.
class TeardownObserver
{
public:
    static void set(std::function<void(const char*)> fn) { slot() = std::move(fn); }
    static void notify(const char* name)
    {
        if (slot())
            slot()(name);
    }

private:
    static std::function<void(const char*)>& slot()
    {
        static std::function<void(const char*)> fn;
        return fn;
    }
};

// The deleter is captured where the object is handed over, so the header
// can name services by forward declaration only.
template <typename T>
class Owned
{
public:
    explicit Owned(const char* name) : m_name(name) {}
    ~Owned() { reset(); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    template <typename U = T>
    void reset(U* p)
    {
        reset();
        m_ptr = p;
        m_delete = [](T* q) { delete static_cast<U*>(q); };
    }
    void reset()
    {
        if (T* p = m_ptr) {
            TeardownObserver::notify(m_name);
            m_ptr = nullptr;
            m_delete(p);
        }
    }
    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    const char* name() const { return m_name; }

private:
    const char* m_name;
    T* m_ptr = nullptr;
    void (*m_delete)(T*) = nullptr;
};

} // namespace kelm
