#pragma once

// Writes small PE32+ DLL images for tests: sections, imports by name and by
// ordinal, exports and a version resource. The bytes are a real image that
// binutils' objdump reads as pei-x86-64.

#include <cstdint>
#include <string>
#include <vector>

namespace kelm::testsupport {

struct PeImport
{
    std::string name; // empty: imported by ordinal
    std::uint16_t ordinal = 0;
};

struct PeImportDll
{
    std::string dll;
    std::vector<PeImport> functions;
    bool withLookupTable = true;   // false: no OriginalFirstThunk, as some linkers write
    int sharesAddressTableOf = -1; // an earlier entry's index: both reach the same slots
};

struct PeImageSpec
{
    std::string dllName = "fake.dll";
    std::uint16_t machine = 0x8664;
    std::vector<PeImportDll> imports;
    std::vector<std::string> exports;
    bool withVersion = true;
    // Text of the stand-in's type library, put in a "TYPELIB" resource when not empty.
    std::string typeLibrary;
    std::uint16_t version[4] = {1, 0, 0, 0};
};

std::vector<std::uint8_t> buildPeImage(const PeImageSpec& spec);
bool writePeImage(const std::string& path, const PeImageSpec& spec);

// The RVA of the import slot of dll!function in an image built from spec,
// or 0 when it imports no such function by name.
std::uint32_t importSlotRva(const PeImageSpec& spec, const std::string& dll, const std::string& function);

} // namespace kelm::testsupport
