// Holds a named mutex until killed or told to leave: mutexholder NAME [own]
#include "platform/namedmutex.h"

#include <QCoreApplication>
#include <QTextStream>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    const bool own = argc > 2 && QByteArray(argv[2]) == "own";
    kelm::platform::NamedMutex::CreateResult r;
    auto m = kelm::platform::NamedMutex::create(QString::fromUtf8(argv[1]), own, &r);
    if (!m)
        return 3;
    std::printf("%s\n", r == kelm::platform::NamedMutex::CreateResult::Created ? "created" : "existed");
    std::fflush(stdout);
    char c;
    // Stays until its standard input closes (or it is killed).
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}
