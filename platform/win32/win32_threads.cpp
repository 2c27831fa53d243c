#include "platform/win32/win32_exceptions.h"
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
//
// The limit: pthread_create below takes libc's place only where the process's
// global lookup decides. A library loaded with RTLD_DEEPBIND (WebKit loads its
// plug-in folder so) binds to libc's before ours, and the threads it starts
// get no signal stack; the sanitizer build drops that flag, so there they do.
// threadsGetSignalStacks tells at start whether the lookup reaches ours.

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

// Set on every thread started through the wrapper.
__thread bool t_startedByWrapper = false;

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
    t_startedByWrapper = true;
    return start.routine(start.arg);
}

void* noteWhetherStartedByWrapper(void* result)
{
    *static_cast<bool*>(result) = t_startedByWrapper;
    return nullptr;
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

namespace kelm::win32 {

bool threadsGetSignalStacks()
{
    // The function the process's lookup gives, as a library not bound to
    // itself gets it (an interposer that passes calls on, as the sanitizer's
    // does, leads here all the same).
    const auto create = reinterpret_cast<PthreadCreateFn>(dlsym(RTLD_DEFAULT, "pthread_create"));
    bool started = false;
    pthread_t thread;
    if (!create || create(&thread, nullptr, noteWhetherStartedByWrapper, &started) != 0)
        return false;
    pthread_join(thread, nullptr);
    return started;
}

} // namespace kelm::win32
