#include "platform/win32/win32_internal.h"

#include <cerrno>
#include <dlfcn.h>
#include <new>
#include <pthread.h>
#include <unistd.h>

// Windows reports a stack overflow on any thread. A signal handler can run for
// a thread whose stack is used up only on a stack of its own, so every thread
// gets one before it runs any code of its own: the first thread when this
// library loads, every later one through pthread_create below, whoever starts
// it (the program, Qt, WebKit or the player).

namespace {

using PthreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

PthreadCreateFn systemPthreadCreate()
{
    static const auto fn = reinterpret_cast<PthreadCreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    return fn;
}

struct ThreadStart
{
    void* (*routine)(void*);
    void* arg;
};

// From the thread's start to its end (pthread_exit and cancellation unwind
// through here too).
struct ThreadSignalStack
{
    void* mapping = kelm::win32::internal::prepareThreadForFaults();
    ~ThreadSignalStack() { kelm::win32::internal::releaseThreadSignalStack(mapping); }
};

void* startWithSignalStack(void* p)
{
    const ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    const ThreadSignalStack stack;
    return start.routine(start.arg);
}

struct FirstThread
{
    FirstThread()
    {
        systemPthreadCreate();
        if (getpid() == gettid())
            kelm::win32::internal::prepareThreadForFaults();
    }
} g_firstThread;

} // namespace

extern "C" __attribute__((visibility("default"))) int
pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg)
{
    const PthreadCreateFn create = systemPthreadCreate();
    auto* start = create ? new (std::nothrow) ThreadStart{routine, arg} : nullptr;
    if (!start)
        return EAGAIN;
    const int rc = create(thread, attr, startWithSignalStack, start);
    if (rc != 0)
        delete start;
    return rc;
}
