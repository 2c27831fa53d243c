/*
 * Keeps the process's named mutex in a global raw pointer. It is created at most once while held,
 * and close deletes it and clears the pointer, so a later create can make it again.
 */
#include "core/instancemutex.h"

namespace kelm {

platform::NamedMutex* mainInstanceMutex = nullptr;

void createMainInstanceMutex()
{
    if (mainInstanceMutex)
        return;
    mainInstanceMutex = platform::NamedMutex::create(QString::fromLatin1(kMainInstanceMutexName)).release();
}

void closeMainInstanceMutex()
{
    delete mainInstanceMutex;
    mainInstanceMutex = nullptr;
}

} // namespace kelm
