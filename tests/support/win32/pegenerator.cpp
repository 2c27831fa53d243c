/*
 * Builds a small PE32+ DLL image in memory from a PeImageSpec, writes it to a file, and reports
 * where an import's address slot lands. buildRdata lays out the .rdata section: import
 * descriptors, lookup tables, address tables, hint/name entries, DLL names and an export
 * directory. Its offsets are relative to the section and become RVAs by adding kRdataRva.
 * buildRsrc does the same for an optional .rsrc section holding a type library and a version
 * block. buildPeImage places the sections at page-aligned RVAs, writes the headers and section
 * table into the first kHeaderSize bytes, and appends each section's bytes at file-aligned
 * offsets. importSlotRva rebuilds .rdata from the spec, so its answer holds for an image built
 * from that same spec.
 */
#include "pegenerator.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

namespace kelm::testsupport {

namespace {

// Section RVAs step in 4 KiB pages and raw data in 512-byte file blocks, and the headers take the
// first 0x400 bytes of the file. .text and .rdata have fixed RVAs. Every later section is placed
// from the page after .rdata's end, so .rdata may grow freely.
constexpr std::uint32_t kSectionAlign = 0x1000;
constexpr std::uint32_t kFileAlign = 0x200;
constexpr std::uint32_t kHeaderSize = 0x400;
constexpr std::uint32_t kTextRva = 0x1000;
constexpr std::uint32_t kRdataRva = 0x2000;

// Rounds v up to a multiple of a, which must be a power of two for the mask to work. align(0x1234,
// 0x1000) gives 0x2000, and align(0x2000, 0x1000) stays 0x2000.
std::uint32_t align(std::uint32_t v, std::uint32_t a)
{
    return (v + a - 1) & ~(a - 1);
}

// A growable little-endian byte buffer. Offsets returned by alloc and string are byte positions,
// which callers turn into RVAs. The put functions write in place and need their range allocated
// already.
struct Buffer
{
    std::vector<std::uint8_t> bytes;
    // Pads the end with zeros up to alignment, then reserves size zeroed bytes and returns where
    // they start. With 5 bytes held, alloc(8, 8) returns 8 and leaves the size at 16. alloc(0, a)
    // only pads, which marks an aligned start for what follows.
    std::uint32_t alloc(std::uint32_t size, std::uint32_t alignment = 1)
    {
        const std::uint32_t at = align(std::uint32_t(bytes.size()), alignment);
        bytes.resize(at + size, 0);
        return at;
    }
    void put16(std::uint32_t at, std::uint16_t v)
    {
        bytes[at] = std::uint8_t(v);
        bytes[at + 1] = std::uint8_t(v >> 8);
    }
    void put32(std::uint32_t at, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = std::uint8_t(v >> (8 * i));
    }
    void put64(std::uint32_t at, std::uint64_t v)
    {
        put32(at, std::uint32_t(v));
        put32(at + 4, std::uint32_t(v >> 32));
    }
    // Allocates one byte more than the text, so the copy ends with a zero terminator. Returns
    // where the string starts.
    std::uint32_t string(const std::string& s, std::uint32_t alignment = 1)
    {
        const std::uint32_t at = alloc(std::uint32_t(s.size() + 1), alignment);
        std::memcpy(bytes.data() + at, s.data(), s.size());
        return at;
    }
};

// .rdata: import descriptors, lookup tables, the address tables in one block,
// hint/name entries, DLL names, then the export directory.
struct Rdata
{
    Buffer b;
    // Offsets within b of the import directory, the block of address tables and the export
    // directory, with their byte sizes. A size of 0 means the directory is absent, and
    // buildPeImage then leaves its data directory entry empty.
    std::uint32_t importDir = 0, importSize = 0, iat = 0, iatSize = 0, exportDir = 0, exportSize = 0;
    std::vector<std::vector<std::uint32_t>> slots; // per dll, per function: offset in .rdata
};

// Offsets are taken from b as it grows, so the order of allocations here decides the layout.
// importSlotRva and the tests' fixed .rdata offsets depend on that layout.
Rdata buildRdata(const PeImageSpec& spec)
{
    Rdata r;
    Buffer& b = r.b;
    const auto dlls = std::uint32_t(spec.imports.size());
    if (dlls) {
        // One 20-byte descriptor per DLL plus a zeroed one that ends the list. Two DLLs take 60
        // bytes.
        r.importDir = b.alloc((dlls + 1) * 20, 8);
        r.importSize = (dlls + 1) * 20;
        std::vector<std::uint32_t> lookups, tables;
        for (const PeImportDll& d : spec.imports)
            lookups.push_back(b.alloc(std::uint32_t(d.functions.size() + 1) * 8, 8));
        // Marks where the address tables start. They form one contiguous block, and its size
        // becomes the IAT data directory.
        r.iat = b.alloc(0, 8);
        // A DLL that shares an earlier entry's address table reuses that table's offset instead of
        // allocating one. sharesAddressTableOf must therefore name an index lower than its own,
        // one already pushed into tables.
        for (const PeImportDll& d : spec.imports)
            tables.push_back(d.sharesAddressTableOf >= 0
                                 ? tables[std::size_t(d.sharesAddressTableOf)]
                                 : b.alloc(std::uint32_t(d.functions.size() + 1) * 8, 8));
        r.iatSize = std::uint32_t(b.bytes.size()) - r.iat;
        for (std::uint32_t i = 0; i < dlls; ++i) {
            const PeImportDll& d = spec.imports[i];
            r.slots.emplace_back();
            for (std::size_t f = 0; f < d.functions.size(); ++f) {
                // An entry is either the ordinal with the top bit set, or the RVA of a hint/name
                // entry. Ordinal 1 gives 0x8000000000000001.
                std::uint64_t entry;
                if (d.functions[f].name.empty()) {
                    entry = (1ull << 63) | d.functions[f].ordinal;
                } else {
                    // The 2-byte hint stays 0. The name is allocated straight after it with
                    // alignment 1, so the name starts at hint + 2, as the hint/name layout needs.
                    const std::uint32_t hint = b.alloc(2, 2);
                    b.string(d.functions[f].name);
                    entry = kRdataRva + hint;
                }
                // When two DLLs share a table, the later DLL's entries overwrite the earlier one's
                // in the same slots. The loader then binds the later functions.
                b.put64(lookups[i] + 8 * std::uint32_t(f), entry);
                b.put64(tables[i] + 8 * std::uint32_t(f), entry); // bound at load time
                // Records each function's slot offset, per DLL in spec order. importSlotRva reads
                // it back as slots[d][f].
                r.slots.back().push_back(tables[i] + 8 * std::uint32_t(f));
            }
            const std::uint32_t name = b.string(d.dll);
            const std::uint32_t desc = r.importDir + 20 * i;
            // Descriptor fields: +0 is the lookup table RVA, 0 when withLookupTable is false so
            // only the address table names the imports. +12 is the DLL name and +16 the address
            // table. The time stamp and forwarder chain stay 0.
            b.put32(desc, d.withLookupTable ? kRdataRva + lookups[i] : 0);
            b.put32(desc + 12, kRdataRva + name);
            b.put32(desc + 16, kRdataRva + tables[i]);
        }
    }
    if (!spec.exports.empty()) {
        // The name pointer table is sorted by name, while function slots keep the spec order. Each
        // function's address is kTextRva + 16 × its spec index. For exports {"b", "a"}: b sits at
        // 0x1000 and a at 0x1010, the name pointers list a then b, and the ordinal entries read 1
        // then 0.
        std::vector<std::string> names = spec.exports;
        std::sort(names.begin(), names.end());
        const auto n = std::uint32_t(names.size());
        // The 40-byte directory comes first. The function, name pointer and ordinal tables of n
        // entries each follow, then the DLL name.
        r.exportDir = b.alloc(40, 4);
        const std::uint32_t functions = b.alloc(4 * n, 4);
        const std::uint32_t namePointers = b.alloc(4 * n, 4);
        const std::uint32_t ordinals = b.alloc(2 * n, 2);
        const std::uint32_t dllName = b.string(spec.dllName);
        std::map<std::string, std::uint32_t> place;
        for (std::uint32_t i = 0; i < n; ++i)
            place.emplace(spec.exports[i], i);
        for (std::uint32_t i = 0; i < n; ++i) {
            // An export's function slot follows its place in the export list (its ordinal - 1).
            const std::uint32_t index = place[names[i]];
            b.put32(functions + 4 * index, kTextRva + 16 * index);
            b.put32(namePointers + 4 * i, kRdataRva + b.string(names[i]));
            b.put16(ordinals + 2 * i, std::uint16_t(index));
        }
        // Directory fields: +12 is the name and +16 the ordinal base 1. +20 and +24 count
        // functions and names, and +28, +32 and +36 hold the three table RVAs.
        b.put32(r.exportDir + 12, kRdataRva + dllName);
        b.put32(r.exportDir + 16, 1);
        b.put32(r.exportDir + 20, n);
        b.put32(r.exportDir + 24, n);
        b.put32(r.exportDir + 28, kRdataRva + functions);
        b.put32(r.exportDir + 32, kRdataRva + namePointers);
        b.put32(r.exportDir + 36, kRdataRva + ordinals);
        // The size covers the directory, its tables and every export name written up to here.
        r.exportSize = std::uint32_t(b.bytes.size()) - r.exportDir;
    }
    // An image with neither imports nor exports still gets 16 zero bytes, so .rdata is never
    // empty.
    if (b.bytes.empty())
        b.alloc(16);
    return r;
}

// Widens each byte to one 16-bit unit, which suits ASCII text only. No terminator is written, so
// any zero after the text must come from the buffer already being zeroed.
void putUtf16(Buffer& b, std::uint32_t at, const char* text)
{
    for (std::uint32_t i = 0; text[i]; ++i)
        b.put16(at + 2 * i, std::uint16_t(text[i]));
}

// Builds a version block holding only the fixed file info: total length 92, value length 52, and
// the key text. The key is followed by zero padding up to offset 40, where the fixed structure
// starts. Each 64-bit version is two 32-bit halves. Version {1, 2, 3, 4} gives 0x00010002 then
// 0x00030004, for both the file and the product version.
std::vector<std::uint8_t> versionInfo(const PeImageSpec& spec)
{
    Buffer b;
    const std::uint32_t info = b.alloc(92, 4);
    b.put16(info, 92);
    b.put16(info + 2, 52);
    putUtf16(b, info + 6, "VS_VERSION_INFO");
    const std::uint32_t fixed = info + 40;
    b.put32(fixed, 0xFEEF04BD);
    b.put32(fixed + 4, 0x00010000);
    b.put32(fixed + 8, std::uint32_t(spec.version[0]) << 16 | spec.version[1]);
    b.put32(fixed + 12, std::uint32_t(spec.version[2]) << 16 | spec.version[3]);
    b.put32(fixed + 16, std::uint32_t(spec.version[0]) << 16 | spec.version[1]);
    b.put32(fixed + 20, std::uint32_t(spec.version[2]) << 16 | spec.version[3]);
    // +24 is the flags mask, +32 the file OS and +36 the file type. The flags at +28 stay 0.
    b.put32(fixed + 24, 0x3F);
    b.put32(fixed + 32, 0x40004); // VOS_NT_WINDOWS32
    b.put32(fixed + 36, 2);       // VFT_DLL
    return b.bytes;
}

// One resource to place. It has a named type when typeName is set, and otherwise the numeric
// typeId.
struct Resource
{
    std::string typeName; // empty: typeId
    std::uint16_t typeId;
    std::vector<std::uint8_t> data;
};

// .rsrc: type / name 1 / language 0x409 -> data, named types first as the
// format requires.
Buffer buildRsrc(const std::vector<Resource>& resources, std::uint32_t rva)
{
    // Layout, as offsets within the section: first the root directory, a 16-byte header plus n
    // 8-byte entries. Then, per resource, a name-level directory, a language-level directory and a
    // 16-byte data entry, followed by the type name strings and the data. Offsets with the top bit
    // set point at a subdirectory. Data entries hold RVAs, which is why rva is needed. Entries
    // keep the order of resources, so the caller must pass named types first.
    Buffer b;
    const auto n = std::uint32_t(resources.size());
    const std::uint32_t root = b.alloc(16 + 8 * n);
    std::uint32_t named = 0;
    for (const Resource& r : resources)
        named += r.typeName.empty() ? 0 : 1;
    // +12 counts the named entries and +14 the numbered ones.
    b.put16(root + 12, std::uint16_t(named));
    b.put16(root + 14, std::uint16_t(n - named));
    std::vector<std::uint32_t> entries;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Each subdirectory has a single entry: 24 bytes is its 16-byte header plus that one
        // 8-byte entry, and +14 counts it as numbered.
        const std::uint32_t names = b.alloc(24), langs = b.alloc(24), entry = b.alloc(16);
        b.put32(root + 16 + 8 * i + 4, 0x80000000u | names);
        b.put16(names + 14, 1);
        b.put32(names + 16, 1);
        b.put32(names + 20, 0x80000000u | langs);
        b.put16(langs + 14, 1);
        b.put32(langs + 16, 0x409);
        b.put32(langs + 20, entry);
        entries.push_back(entry);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        const Resource& r = resources[i];
        if (r.typeName.empty()) {
            // A numbered type's entry name is its id with the top bit clear.
            b.put32(root + 16 + 8 * i, r.typeId);
            continue;
        }
        // A directory string is a 16-bit length in characters followed by the UTF-16 text, with no
        // terminator. "TYPELIB" takes 2 + 14 bytes.
        const std::uint32_t name = b.alloc(2 + 2 * std::uint32_t(r.typeName.size()), 2);
        b.put16(name, std::uint16_t(r.typeName.size()));
        putUtf16(b, name + 2, r.typeName.c_str());
        b.put32(root + 16 + 8 * i, 0x80000000u | name);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t data = b.alloc(std::uint32_t(resources[i].data.size()), 4);
        std::memcpy(b.bytes.data() + data, resources[i].data.data(), resources[i].data.size());
        // The data entry holds the data's RVA (the section RVA plus its offset) and its size. The
        // code page and reserved fields stay 0.
        b.put32(entries[i], rva + data);
        b.put32(entries[i] + 4, std::uint32_t(resources[i].data.size()));
    }
    return b;
}

// One section to emit. The name is at most 8 bytes and is copied into the header without a
// terminator.
struct SectionOut
{
    const char* name;
    std::uint32_t rva;
    std::vector<std::uint8_t> data;
    std::uint32_t characteristics;
};

} // namespace

std::vector<std::uint8_t> buildPeImage(const PeImageSpec& spec)
{
    Rdata rdata = buildRdata(spec);
    std::vector<SectionOut> sections;
    sections.push_back({".text", kTextRva, std::vector<std::uint8_t>(0x200, 0xCC), 0x60000020});
    sections.push_back({".rdata", kRdataRva, rdata.b.bytes, 0x40000040});
    std::uint32_t next = align(kRdataRva + std::uint32_t(rdata.b.bytes.size()), kSectionAlign);
    sections.push_back({".data", next, std::vector<std::uint8_t>(0x200, 0), 0xC0000040});
    next += kSectionAlign;
    std::uint32_t rsrcRva = 0, rsrcSize = 0;
    std::vector<Resource> resources;
    // TYPELIB is pushed first because it is the named type, and buildRsrc keeps this order.
    if (!spec.typeLibrary.empty())
        resources.push_back(
            {"TYPELIB", 0, std::vector<std::uint8_t>(spec.typeLibrary.begin(), spec.typeLibrary.end())});
    if (spec.withVersion)
        resources.push_back({std::string(), 16, versionInfo(spec)});
    if (!resources.empty()) {
        rsrcRva = next;
        Buffer rsrc = buildRsrc(resources, rsrcRva);
        rsrcSize = std::uint32_t(rsrc.bytes.size());
        sections.push_back({".rsrc", rsrcRva, rsrc.bytes, 0x40000040});
        next += align(rsrcSize, kSectionAlign);
    }
    const std::uint32_t sizeOfImage = next;

    Buffer out;
    // The headers go into a zeroed kHeaderSize block. The DOS part is only the magic and e_lfanew
    // = 0x40, so the PE signature sits at 0x40, the COFF header at 0x44 and the optional header at
    // 0x58.
    out.alloc(kHeaderSize);
    out.bytes[0] = 'M';
    out.bytes[1] = 'Z';
    out.put32(0x3C, 0x40);
    std::memcpy(out.bytes.data() + 0x40, "PE\0\0", 4);
    const std::uint32_t coff = 0x44, opt = coff + 20;
    out.put16(coff, spec.machine);
    out.put16(coff + 2, std::uint16_t(sections.size()));
    // The optional header is 240 bytes: 112 fixed bytes plus 16 data directories of 8 bytes. The
    // section table therefore starts at opt + 240.
    out.put16(coff + 16, 240);
    out.put16(coff + 18, 0x2022); // executable, large-address aware, DLL
    // Fields in order: the PE32+ magic, linker major version, size of code and base of code, then
    // the image base. Next come the section and file alignment and the OS and subsystem major
    // versions. Then SizeOfImage, SizeOfHeaders, the subsystem and DLL characteristics, the stack
    // and heap sizes, and the directory count. The entry point at +16 stays 0.
    out.put16(opt, 0x20B);
    out.bytes[opt + 2] = 14;
    out.put32(opt + 4, 0x200);
    out.put32(opt + 20, kTextRva);
    out.put64(opt + 24, 0x180000000ull);
    out.put32(opt + 32, kSectionAlign);
    out.put32(opt + 36, kFileAlign);
    out.put16(opt + 40, 6);
    out.put16(opt + 48, 6);
    out.put32(opt + 56, sizeOfImage);
    out.put32(opt + 60, kHeaderSize);
    out.put16(opt + 68, 2);
    out.put16(opt + 70, 0x160);
    out.put64(opt + 72, 0x100000);
    out.put64(opt + 80, 0x1000);
    out.put64(opt + 88, 0x100000);
    out.put64(opt + 96, 0x1000);
    out.put32(opt + 108, 16);
    // Writes data directory i: its RVA at opt + 112 + 8i and its size 4 bytes later. Index 0 is
    // exports, 1 imports, 2 resources and 12 the import address table.
    auto dir = [&](int i, std::uint32_t rva, std::uint32_t size) {
        out.put32(opt + 112 + 8 * i, rva);
        out.put32(opt + 116 + 8 * i, size);
    };
    if (rdata.exportSize)
        dir(0, kRdataRva + rdata.exportDir, rdata.exportSize);
    if (rdata.importSize) {
        dir(1, kRdataRva + rdata.importDir, rdata.importSize);
        // The IAT directory spans the single block of address tables starting at r.iat, with
        // shared tables counted once.
        dir(12, kRdataRva + rdata.iat, rdata.iatSize);
    }
    if (rsrcRva)
        dir(2, rsrcRva, rsrcSize);
    std::uint32_t table = opt + 240;
    // Each section's bytes go at the next file-aligned offset, with the raw size rounded up to
    // kFileAlign. The virtual size at +8 stays the exact length. .text lands at file offset 0x400,
    // and a 0x300-byte .rdata then takes 0x400 file bytes from 0x600.
    for (const SectionOut& s : sections) {
        const std::uint32_t raw = out.alloc(align(std::uint32_t(s.data.size()), kFileAlign), kFileAlign);
        std::memcpy(out.bytes.data() + raw, s.data.data(), s.data.size());
        std::memcpy(out.bytes.data() + table, s.name, std::strlen(s.name));
        out.put32(table + 8, std::uint32_t(s.data.size()));
        out.put32(table + 12, s.rva);
        out.put32(table + 16, align(std::uint32_t(s.data.size()), kFileAlign));
        out.put32(table + 20, raw);
        out.put32(table + 36, s.characteristics);
        table += 40;
    }
    return out.bytes;
}

// Truncates any existing file. Returns false when the file cannot be opened or fully written, both
// of which leave the stream failed.
bool writePeImage(const std::string& path, const PeImageSpec& spec)
{
    const std::vector<std::uint8_t> bytes = buildPeImage(spec);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(f);
}

// Takes the first DLL entry with exactly this name (case matters) and, within it, the first
// function imported under that name. Ordinal imports never match a non-empty name. For DLLs
// sharing a table, both resolve to the same slot RVA.
std::uint32_t importSlotRva(const PeImageSpec& spec, const std::string& dll, const std::string& function)
{
    const Rdata r = buildRdata(spec);
    for (std::size_t d = 0; d < spec.imports.size(); ++d) {
        if (spec.imports[d].dll != dll)
            continue;
        for (std::size_t f = 0; f < spec.imports[d].functions.size(); ++f) {
            if (spec.imports[d].functions[f].name == function)
                return kRdataRva + r.slots[d][f];
        }
    }
    return 0;
}

} // namespace kelm::testsupport
