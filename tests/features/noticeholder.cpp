// Takes the once-per-machine marker of a notice id and keeps it until its
// standard input closes or it is killed: noticeholder ID
#include "features/machinenotifier.h"

#include <QCoreApplication>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    kelm::MachineNotifier notifier(nullptr);
    const auto r = notifier.alreadyShownOnMachine(QString::fromUtf8(argv[1]));
    std::printf("%s\n", r == kelm::MachineNotifier::Marked         ? "marked"
                        : r == kelm::MachineNotifier::AlreadyShown ? "shown"
                                                                   : "failed");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}
