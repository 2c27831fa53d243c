#pragma once

#include <QString>

// The program's side of the tarnax library, which runs the Flash ActiveX
// control. A missing library only turns the ActiveX mode off.
namespace kelm {

// True when tarnax is loaded already, or loads now from the program folder by
// its file name. A failure is not remembered: a later call tries again.
bool tarnaxLoaded();

class TarnaxLoader
{
public:
    // Whether the control file beside the program can load into this process;
    // false with the reason when not. Ask tarnaxLoaded() first.
    static bool isAvailable(QString* error = nullptr);
};

} // namespace kelm
