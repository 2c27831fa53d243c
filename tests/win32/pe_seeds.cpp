// Writes the PE generator's images into a folder, as seeds of fuzz_peimage:
// the fake control and plug-in, and images with ordinals, no lookup tables
// and two import entries sharing one address table.
#include "win32/fakeflash.h"
#include "win32/pegenerator.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

using kelm::testsupport::PeImageSpec;

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string folder = argv[1];
    mkdir(folder.c_str(), 0755);

    PeImageSpec control = kelm::fakeflash::controlImageSpec();
    control.typeLibrary.clear(); // keeps the seed under the run's input size
    PeImageSpec typed = kelm::fakeflash::controlImageSpec();
    typed.imports = {{"urlmon.dll", {{"CreateURLMoniker"}}}};
    PeImageSpec ordinals;
    ordinals.imports = {{"urlmon.dll", {{"CreateURLMoniker"}, {"", 1}}, false},
                        {"KERNEL32.dll", {{"GetProcAddress"}, {"", 3}}}};
    ordinals.exports = {"DllGetClassObject", "DllCanUnloadNow"};
    PeImageSpec shared;
    shared.withVersion = false;
    shared.imports = {{"urlmon.dll", {{"CreateURLMoniker"}}},
                      {"WININET.dll", {{"InternetOpenA"}}},
                      {"WS2_32.dll", {{"gethostbyname"}}, true, 1}};
    const std::pair<const char*, PeImageSpec> seeds[] = {{"control.ocx", control},
                                                         {"typelib.ocx", typed},
                                                         {"plugin.dll", kelm::fakeflash::npapiImageSpec()},
                                                         {"ordinals.ocx", ordinals},
                                                         {"shared.ocx", shared}};
    for (const auto& [name, spec] : seeds) {
        if (!kelm::testsupport::writePeImage(folder + "/" + name, spec)) {
            std::perror(name);
            return 1;
        }
    }
    return 0;
}
