/*
 * Checks the Win32 module loader against PE images that kelm::testsupport builds from a
 * PeImageSpec, with the Win32 calls running in the same POSIX process as fork, mmap and dladdr.
 * Each test writes an image into the shared temporary folder m_dir and loads it with LoadLibrary.
 * It then inspects the image through the loader's lookups (GetProcAddress, GetModuleHandleEx,
 * K32EnumProcessModules, RtlPcToFileHeader, the version API) or by raw reads at PE-format offsets
 * from the base. Import slots are found with importSlotRva on the same spec that wrote the image,
 * so spec and image must stay in step. Damaged images are made by patching bytes of buildPeImage's
 * output before writing it.
 */
#include "platform/win32/win32_testing.h"
#include "win32/pegenerator.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <cstring>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using kelm::testsupport::PeImageSpec;

namespace {

PeImageSpec sampleSpec()
{
    PeImageSpec spec;
    spec.dllName = "Sample.ocx";
    spec.imports = {{"urlmon.dll", {{"CreateURLMoniker"}}},
                    {"KERNEL32.dll", {{"GetProcAddress"}, {"", 3}, {"LoadLibraryW"}}},
                    {"user32.dll", {{"TrackPopupMenu"}}}};
    spec.exports = {"DllGetClassObject", "DllCanUnloadNow"};
    spec.version[0] = 32;
    spec.version[1] = 0;
    spec.version[2] = 0;
    spec.version[3] = 465;
    return spec;
}

// Turns any function pointer or FARPROC into void*, so QCOMPARE can compare pointers of different
// function types.
template <typename F> void* code(F f)
{
    return reinterpret_cast<void*>(f);
}

// The W functions take wchar_t strings. Used as wide(x).c_str() inside a call, the temporary
// wstring lives until the end of that full expression.
std::wstring wide(const QString& s)
{
    return s.toStdWString();
}

} // namespace

class TestWin32Modules : public QObject
{
    Q_OBJECT

private slots:
    void objdumpReadsGeneratedImage();
    void loadBindsImportSlots();
    void loadErrors_data();
    void loadErrors();
    void slotWriteNeedsVirtualProtect();
    void exportLookupBounded_data();
    void exportLookupBounded();
    void versionResource();
    void freedImageIsNoModule_data();
    void freedImageIsNoModule();
    void baseNameOnlyOfAModulesHandle_data();
    void baseNameOnlyOfAModulesHandle();

private:
    // One temporary folder for the whole test object. File names differ per test and per data row,
    // since the loader finds loaded modules by base name, case-insensitively (see
    // GetModuleHandleW(L"bound.ocx")).
    QTemporaryDir m_dir;
};

// Cross-checks the generated image with the system objdump: -p prints the PE headers, the import
// and export tables and the resources, and -h prints the section table.
void TestWin32Modules::objdumpReadsGeneratedImage()
{
    const QString path = m_dir.filePath("objdump.ocx");
    const PeImageSpec spec = sampleSpec();
    QVERIFY(kelm::testsupport::writePeImage(path.toStdString(), spec));
    QProcess objdump;
    objdump.start("objdump", {"-p", "-h", path});
    QVERIFY(objdump.waitForFinished(-1));
    QCOMPARE(objdump.exitCode(), 0);
    const QString out = QString::fromLatin1(objdump.readAllStandardOutput());
    auto has = [&](const QString& pattern) { return QRegularExpression(pattern).match(out).hasMatch(); };
    QVERIFY2(out.contains("file format pei-x86-64"), qPrintable(out));
    // .rdata must sit at VMA 0x180002000 and be flagged READONLY; this is why writing an import
    // slot needs VirtualProtect later.
    QVERIFY(has("\\.rdata\\s+0+\\w+\\s+0+180002000[^\\n]*\\n[^\\n]*READONLY"));
    // .data is 0x200 bytes; the second regex makes sure no READONLY flag follows its line.
    QVERIFY(has("\\.data\\s+0+200\\s+0+18000\\w000[^\\n]*\\n[^\\n]*DATA") &&
            !has("\\.data\\s[^\\n]*\\n[^\\n]*READONLY"));
    // Import slots where the mapper will bind them, by name and by ordinal.
    const QString urlmonSlot =
        QString::number(kelm::testsupport::importSlotRva(spec, "urlmon.dll", "CreateURLMoniker"), 16);
    // The urlmon.dll descriptor sits at RVA 0x2000, the start of .rdata. Its first-thunk column
    // must equal what importSlotRva computes, so tests reading slots through that helper read the
    // address the loader writes.
    QVERIFY2(has("0+2000\\s+\\w+\\s+0+\\s+0+\\s+\\w+\\s+0*" + urlmonSlot + "\\s+DLL Name: urlmon.dll"),
             qPrintable(out));
    QVERIFY(has("DLL Name: urlmon.dll\\s+vma:[^\\n]*\\n\\s*\\w+\\s+0\\s+CreateURLMoniker"));
    // The ordinal-only KERNEL32 import shows the ordinal flag in the top bit, ordinal 3 and no
    // name.
    QVERIFY(has("DLL Name: KERNEL32.dll[^D]*8000000000000003\\s+0*3\\s+<none>"));
    // Export ordinal base 1 and export table RVA 0x1000, the addresses GetProcAddress results are
    // compared against in loadBindsImportSlots.
    QVERIFY(has("\\[\\s*0\\] \\+base\\[\\s*1\\] 1000 Export RVA"));
    QVERIFY(has("\\[\\s*1\\] DllCanUnloadNow") && has("\\[\\s*0\\] DllGetClassObject"));
    // One version leaf, of the size the version reader hands out.
    const DWORD versionSize = GetFileVersionInfoSizeW(wide(path).c_str(), nullptr);
    // Resource type ID 0x10 is RT_VERSION. The leaf's size must equal what GetFileVersionInfoSizeW
    // returns, which ties the resource writer to the version reader.
    QVERIFY(has("Entry: ID: 0x000010"));
    QVERIFY(has(QString("Leaf: Addr: 0x\\w+, Size: 0x0*%1,").arg(versionSize, 0, 16)));
}

void TestWin32Modules::loadBindsImportSlots()
{
    const QString path = m_dir.filePath("Bound.ocx");
    const PeImageSpec spec = sampleSpec();
    QVERIFY(kelm::testsupport::writePeImage(path.toStdString(), spec));
    // Loads by full path; on failure, the error code goes into the message.
    HMODULE module = LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    QVERIFY2(module, qPrintable(QString::number(GetLastError())));
    // Loading again, by the same path or by one with ./ and .. segments, returns the same handle
    // and adds a reference. This is why three FreeLibrary calls are needed at the end.
    QCOMPARE(LoadLibraryW(wide(path).c_str()), module);
    QCOMPARE(LoadLibraryW(wide(m_dir.path() + "/./sub/../Bound.ocx").c_str()), module);
    // The lookup by base name ignores case.
    QCOMPARE(GetModuleHandleW(L"bound.ocx"), module);
    // The handle is the image base, whose first byte is the 'M' of the DOS header.
    QCOMPARE(reinterpret_cast<const char*>(module)[0], 'M');

    // Reads the pointer the loader wrote into the import slot at module + RVA. The RVA comes from
    // the same spec that built the image.
    auto slot = [&](const char* dll, const char* fn) {
        return *reinterpret_cast<FARPROC*>(reinterpret_cast<std::uint8_t*>(module) +
                                           kelm::testsupport::importSlotRva(spec, dll, fn));
    };
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    QVERIFY(kernel32);
    // Each bound slot must hold the very function address this test links to, for kernel32, user32
    // and urlmon alike.
    QCOMPARE(code(slot("KERNEL32.dll", "GetProcAddress")), code(&GetProcAddress));
    QCOMPARE(code(slot("user32.dll", "TrackPopupMenu")), code(&TrackPopupMenu));
    QCOMPARE(code(slot("urlmon.dll", "CreateURLMoniker")), code(&CreateURLMoniker));
    // Importing a module loads it.
    HMODULE user32 = GetModuleHandleW(L"USER32.DLL");
    QVERIFY(user32);
    QCOMPARE(code(GetProcAddress(user32, "TrackPopupMenu")), code(&TrackPopupMenu));
    // Export names are case-sensitive: the lowercased name fails with ERROR_PROC_NOT_FOUND.
    QVERIFY(!GetProcAddress(user32, "trackpopupmenu"));
    QCOMPARE(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));

    // Exports of the image without code of their own point into the image.
    const FARPROC exported = GetProcAddress(module, "DllGetClassObject");
    // An export without code of its own resolves into the image: DllGetClassObject, function index
    // 0, at base + 0x1000, the export RVA objdump reported.
    QCOMPARE(code(exported), static_cast<void*>(reinterpret_cast<std::uint8_t*>(module) + 0x1000));
    // A value below 0x10000 in the name argument is an ordinal. With base 1, ordinal 2 is function
    // index 1, at base + 0x1010.
    QCOMPARE(code(GetProcAddress(module, reinterpret_cast<LPCSTR>(2))),
             static_cast<void*>(reinterpret_cast<std::uint8_t*>(module) + 0x1010));

    HMODULE fromAddress = nullptr;
    // FROM_ADDRESS accepts any address inside an image. UNCHANGED_REFCOUNT keeps the count at
    // three, so the frees at the end still balance.
    QVERIFY(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCWSTR>(exported), &fromAddress));
    QCOMPARE(fromAddress, module);
    HMODULE listed[64];
    DWORD needed = 0;
    // sizeof listed is in bytes, room for 64 handles; needed also comes back in bytes, hence the
    // division in the loop.
    QVERIFY(K32EnumProcessModules(GetCurrentProcess(), listed, sizeof listed, &needed));
    QStringList names;
    for (DWORD i = 0; i < needed / sizeof(HMODULE); ++i) {
        wchar_t name[MAX_PATH];
        const DWORD n = K32GetModuleBaseNameW(GetCurrentProcess(), listed[i], name, MAX_PATH);
        names << QString::fromWCharArray(name, int(n));
    }
    // Base names come back as listed: the image under the name it was written with, system modules
    // in uppercase.
    QVERIFY2(names.contains("Bound.ocx") && names.contains("KERNEL32.DLL") && names.contains("URLMON.DLL"),
             qPrintable(names.join(',')));
    // One free per load: the LoadLibraryExW and the two LoadLibraryW calls. GetModuleHandleW and
    // GetModuleHandleExW with UNCHANGED_REFCOUNT added no reference.
    for (int i = 0; i < 3; ++i)
        QVERIFY(FreeLibrary(module));
    // After the last free, the module can no longer be found by name.
    QVERIFY(!GetModuleHandleW(L"bound.ocx"));
}

// file is the image name (empty means a path that never exists). machine is the COFF machine field
// (0x14C i386, 0x8664 AMD64). missingImport picks how the image is built or damaged. error is the
// expected code: 126 ERROR_MOD_NOT_FOUND, 193 ERROR_BAD_EXE_FORMAT, 127 ERROR_PROC_NOT_FOUND, 5
// ERROR_ACCESS_DENIED.
void TestWin32Modules::loadErrors_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("machine");
    QTest::addColumn<QString>("missingImport");
    QTest::addColumn<uint>("error");
    QTest::newRow("missing file") << "" << 0 << "" << 126u;
    // A 32-bit machine type is refused as a bad format, with an empty import table.
    QTest::newRow("32-bit image") << "x86.ocx" << 0x14C << "" << 193u;
    QTest::newRow("unresolved import") << "imp.ocx" << 0x8664 << "NoSuchFunction" << 127u;
    QTest::newRow("missing dependency") << "dep.ocx" << 0x8664 << "nosuch.dll" << 126u;
    // Damaged images are refused, never read past their end.
    QTest::newRow("truncated") << "cut.ocx" << 0x8664 << "truncate" << 193u;
    QTest::newRow("huge image size") << "huge.ocx" << 0x8664 << "size" << 193u;
    QTest::newRow("section outside the image") << "far.ocx" << 0x8664 << "section" << 193u;
    QTest::newRow("headers past their size") << "headers.ocx" << 0x8664 << "headers" << 193u;
    QTest::newRow("section over the headers") << "over.ocx" << 0x8664 << "over headers" << 193u;
    QTest::newRow("overlapping sections") << "overlap.ocx" << 0x8664 << "overlap" << 193u;
    QTest::newRow("lookup table outside the image") << "oft.ocx" << 0x8664 << "lookup" << 193u;
    QTest::newRow("dll name outside the image") << "dllname.ocx" << 0x8664 << "dll name" << 193u;
    QTest::newRow("function name outside the image") << "fname.ocx" << 0x8664 << "function name" << 193u;
    // A folder is no module, named by the caller or by an import.
    QTest::newRow("folder") << "folder.ocx" << 0 << "folder" << 5u;
    // An import DLL name that is empty, or that names the existing folder sub/, fails as a missing
    // module rather than as access denied.
    QTest::newRow("empty import name") << "noname.ocx" << 0x8664 << "import:" << 126u;
    QTest::newRow("folder import name") << "subimp.ocx" << 0x8664 << "import:sub/" << 126u;
}

void TestWin32Modules::loadErrors()
{
    QFETCH(QString, file);
    QFETCH(int, machine);
    QFETCH(QString, missingImport);
    QFETCH(uint, error);
    // For the missing-file row, absent.ocx is never created.
    QString path = m_dir.filePath(file.isEmpty() ? "absent.ocx" : file);
    // The folder row makes a directory at the image path and writes nothing.
    if (missingImport == "folder") {
        QVERIFY(QDir().mkpath(path));
    } else if (!file.isEmpty()) {
        PeImageSpec spec;
        spec.machine = std::uint16_t(machine);
        // sub is created for every built image, so the import:sub/ row names a folder that exists.
        QVERIFY(QDir().mkpath(m_dir.filePath("sub")));
        // Chooses the imports. An import: prefix imports Anything from the DLL named after it. The
        // lookup and "* name" rows import a real kernel32 function so that a descriptor exists to
        // patch. A .dll name is a dependency that does not exist. A No… name is a function
        // kernel32 lacks.
        if (missingImport.startsWith("import:"))
            spec.imports = {{missingImport.mid(7).toStdString(), {{"Anything"}}}};
        else if (missingImport == "lookup" || missingImport.endsWith(" name"))
            spec.imports = {{"kernel32.dll", {{"GetProcAddress"}}}};
        else if (missingImport.endsWith(".dll"))
            spec.imports = {{missingImport.toStdString(), {{"Anything"}}}};
        else if (missingImport.startsWith("No"))
            spec.imports = {{"kernel32.dll", {{missingImport.toStdString()}}}};
        std::vector<std::uint8_t> bytes = kelm::testsupport::buildPeImage(spec);
        // PE32+ offsets in this image: the NT headers start at 0x40, so the optional header
        // follows the 4-byte signature and the 20-byte file header. The section table follows the
        // 240-byte optional header, with 40-byte entries whose VirtualAddress is at +12.
        const std::uint32_t optional = 0x40 + 24, sections = optional + 240;
        // Cuts the file to 0x500 bytes, or overwrites one header field. size writes SizeOfImage
        // (optional+56); section writes .text's VirtualAddress. over headers writes .text's
        // VirtualAddress inside the headers, and overlap writes .rdata's VirtualAddress onto
        // .text.
        if (missingImport == "truncate")
            bytes.resize(0x500);
        else if (missingImport == "size")
            std::memcpy(bytes.data() + optional + 56, "\xff\xff\xff\x7f", 4);
        else if (missingImport == "section")
            std::memcpy(bytes.data() + sections + 12, "\x00\xf0\xff\x7f", 4);
        else if (missingImport == "headers") // the section table is not all inside
            std::memcpy(bytes.data() + optional + 60, "\x00\x01\x00\x00", 4);
        else if (missingImport == "over headers") // .text
            std::memcpy(bytes.data() + sections + 12, "\x10\x00\x00\x00", 4);
        else if (missingImport == "overlap") // .rdata over .text
            std::memcpy(bytes.data() + sections + 40 + 12, "\x00\x10\x00\x00", 4);
        // .rdata starts with the one descriptor, then its lookup table.
        const std::uint32_t rdata = 0x600, lookupTable = rdata + 40;
        // Patches RVAs in .rdata at file offset 0x600: the descriptor's lookup-table RVA at +0,
        // its Name at +12, and the first lookup entry. The lookup entry sits 40 bytes in, past the
        // one descriptor and the null descriptor that ends the list.
        if (missingImport == "lookup")
            std::memcpy(bytes.data() + rdata, "\xf0\xff\xff\x7f", 4);
        else if (missingImport == "dll name")
            std::memcpy(bytes.data() + rdata + 12, "\xf0\xff\xff\x7f", 4);
        else if (missingImport == "function name")
            std::memcpy(bytes.data() + lookupTable, "\xf0\xff\xff\x7f", 4);
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
        out.close();
    }
    // Clears the error first, so the compare proves that the failing load set it.
    SetLastError(0);
    QVERIFY(!LoadLibraryExW(wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    QCOMPARE(GetLastError(), DWORD(error));
    // A failed load leaves no module registered under that path.
    QVERIFY(!GetModuleHandleW(wide(path).c_str()));
    if (missingImport == "folder") {
        // A folder also gets no version size, with ERROR_ACCESS_DENIED. LoadTypeLibEx refuses it
        // with TYPE_E_CANTLOADLIBRARY and leaves library null.
        QCOMPARE(GetFileVersionInfoSizeW(wide(path).c_str(), nullptr), DWORD(0));
        QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        ITypeLib* library = nullptr;
        QCOMPARE(LoadTypeLibEx(wide(path).c_str(), REGKIND_NONE, &library), TYPE_E_CANTLOADLIBRARY);
        QVERIFY(!library);
    }
}

void TestWin32Modules::slotWriteNeedsVirtualProtect()
{
    const QString path = m_dir.filePath("Protect.ocx");
    const PeImageSpec spec = sampleSpec();
    QVERIFY(kelm::testsupport::writePeImage(path.toStdString(), spec));
    HMODULE module = LoadLibraryW(wide(path).c_str());
    QVERIFY(module);
    auto* slot =
        reinterpret_cast<FARPROC*>(reinterpret_cast<std::uint8_t*>(module) +
                                   kelm::testsupport::importSlotRva(spec, "user32.dll", "TrackPopupMenu"));
    // Kept so that the slot can be put back before the test ends.
    const FARPROC original = *slot;
    // Any function address serves as the new value; it is never called.
    const auto replacement = reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&GetLastError));

    // The write that must fault happens in a forked child, so SIGSEGV kills only the child. The
    // parent checks that the child died of that signal instead of exiting with 0.
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGSEGV, SIG_DFL);                           // not the test framework's handler
        *const_cast<volatile FARPROC*>(slot) = replacement; // must fault
        _exit(0);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), SIGSEGV);

    DWORD old = 0;
    // Unprotecting reports the slot's old protection as PAGE_READONLY, that of .rdata. Restoring
    // with old must report PAGE_READWRITE as the previous value.
    QVERIFY(VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old));
    QCOMPARE(old, DWORD(PAGE_READONLY));
    *slot = replacement;
    DWORD was = 0;
    QVERIFY(VirtualProtect(slot, sizeof *slot, old, &was));
    QCOMPARE(was, DWORD(PAGE_READWRITE));
    QCOMPARE(code(*slot), code(replacement));
    // The same round trip puts the original pointer back, so the loaded module ends unchanged.
    QVERIFY(VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old));
    *slot = original;
    QVERIFY(VirtualProtect(slot, sizeof *slot, old, &was));
    QCOMPARE(code(*slot), code(original));
    // An unknown protection value is refused with ERROR_INVALID_PARAMETER.
    QVERIFY(!VirtualProtect(slot, 8, 0x1234, &old));
    QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

// field is an offset in the PE export directory: 20 NumberOfFunctions, 24 NumberOfNames, 28
// AddressOfFunctions, 32 AddressOfNames. The sound row, -1, patches nothing and finds both real
// names.
void TestWin32Modules::exportLookupBounded_data()
{
    QTest::addColumn<int>("field");    // offset in the export directory, or -1
    QTest::addColumn<bool>("inTable"); // the value goes to the first entry of the table field names
    QTest::addColumn<uint>("value");
    QTest::addColumn<QStringList>("found");
    QTest::newRow("sound") << -1 << false << 0u << QStringList{"DllCanUnloadNow", "DllGetClassObject"};
    // Hostile counts and tables: no name is found, and none by chance.
    QTest::newRow("function count past the directory") << 20 << false << 0xFFFFFFFFu << QStringList{};
    // A name count larger than the name table must not lead the lookup past that table.
    QTest::newRow("name count past the directory") << 24 << false << 0xFFFFFFFFu << QStringList{};
    QTest::newRow("name table outside the image") << 32 << false << 0x7FFFFFF0u << QStringList{};
    // The first function is DllGetClassObject's.
    QTest::newRow("function past the image") << 28 << true << 0x7FFFFFF0u << QStringList{"DllCanUnloadNow"};
}

void TestWin32Modules::exportLookupBounded()
{
    QFETCH(int, field);
    QFETCH(bool, inTable);
    QFETCH(uint, value);
    QFETCH(QStringList, found);
    // The name carries field and inTable, so each row loads a freshly written image.
    const QString path = m_dir.filePath(QStringLiteral("Exports%1%2.ocx").arg(field).arg(inTable));
    QVERIFY(kelm::testsupport::writePeImage(path.toStdString(), sampleSpec()));
    HMODULE module = LoadLibraryW(wide(path).c_str());
    QVERIFY(module);
    auto* base = reinterpret_cast<std::uint8_t*>(module);
    if (field >= 0) {
        std::uint32_t at = 0;
        // Reads the export directory RVA from the first data directory, at optional header + 112
        // in PE32+. The image is addressed as mapped, at base + RVA.
        std::memcpy(&at, base + 0x40 + 24 + 112, 4);
        at += std::uint32_t(field);
        // For table fields, the field holds the RVA of a table; following it moves the patch onto
        // that table's first entry.
        if (inTable)
            std::memcpy(&at, base + at, 4);
        DWORD old = 0;
        // The directory lies in read-only mapped memory, so each patch is wrapped in
        // VirtualProtect and the old protection is restored afterwards.
        QVERIFY(VirtualProtect(base + at, 4, PAGE_READWRITE, &old));
        std::memcpy(base + at, &value, 4);
        QVERIFY(VirtualProtect(base + at, 4, old, &old));
    }
    // Probes the two real names and near misses: a one-letter name, a name differing only in its
    // last letter, and MZ, the bytes that open the image. Each must be found exactly when the row
    // lists it, and every miss must set ERROR_PROC_NOT_FOUND.
    for (const char* name : {"DllCanUnloadNow", "DllGetClassObject", "A", "DllGetClassObjecz", "MZ", "zz"}) {
        SetLastError(0);
        const bool hit = GetProcAddress(module, name) != nullptr;
        QVERIFY2(hit == found.contains(name), name);
        if (!hit)
            QCOMPARE(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    }
    QVERIFY(FreeLibrary(module));
}

void TestWin32Modules::versionResource()
{
    const QString path = m_dir.filePath("Version.ocx");
    QVERIFY(kelm::testsupport::writePeImage(path.toStdString(), sampleSpec()));
    const std::wstring file = wide(path);
    // handle starts nonzero, so the compare proves that GetFileVersionInfoSizeW writes 0 into it.
    DWORD handle = 7;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
    QVERIFY(size > 0);
    QCOMPARE(handle, DWORD(0));
    std::vector<std::uint8_t> block(size);
    QVERIFY(GetFileVersionInfoW(file.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    QVERIFY(VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&info), &length));
    QCOMPARE(length, UINT(sizeof(VS_FIXEDFILEINFO)));
    QCOMPARE(QString("%1.%2.%3.%4")
                 .arg(HIWORD(info->dwFileVersionMS))
                 .arg(LOWORD(info->dwFileVersionMS))
                 .arg(HIWORD(info->dwFileVersionLS))
                 .arg(LOWORD(info->dwFileVersionLS)),
             QStringLiteral("32.0.0.465"));

    // An image built with withVersion false and a path that does not exist both get size 0.
    PeImageSpec bare;
    bare.withVersion = false;
    const QString barePath = m_dir.filePath("Bare.ocx");
    QVERIFY(kelm::testsupport::writePeImage(barePath.toStdString(), bare));
    QCOMPARE(GetFileVersionInfoSizeW(wide(barePath).c_str(), nullptr), DWORD(0));
    QCOMPARE(GetFileVersionInfoSizeW(L"/nonexistent/x.ocx", nullptr), DWORD(0));
}

void TestWin32Modules::freedImageIsNoModule_data()
{
    QTest::addColumn<bool>("withCode");
    QTest::newRow("image alone") << false;
    QTest::newRow("image with its code beside it") << true;
}

// Exception handlers name the module of an address from a snapshot of the
// module table: a freed image leaves nothing behind there, also once other
// memory is mapped where it was.
void TestWin32Modules::freedImageIsNoModule()
{
    QFETCH(bool, withCode);
    const QString path = m_dir.filePath(withCode ? "FreedCode.ocx" : "Freed.ocx");
    PeImageSpec spec = sampleSpec();
    // With code, the only export is NpswfTouch, and a compiled shared object is copied beside the
    // image as <image>.so. The export then resolves outside the image, as the compare of function
    // against data shows.
    if (withCode) {
        spec.exports = {"NpswfTouch"};
        QVERIFY(QFile::copy(QStringLiteral(FAKE_NPSWF_SO), path + ".so"));
    }
    QVERIFY(kelm::testsupport::writePeImage(path.toStdString(), spec));
    HMODULE module = LoadLibraryW(wide(path).c_str());
    QVERIFY(module);
    auto* base = reinterpret_cast<std::uint8_t*>(module);
    // base + 0x1000 is where an export without code of its own lands, inside the image.
    const void* data = base + 0x1000;
    const void* function = code(GetProcAddress(module, withCode ? "NpswfTouch" : "DllGetClassObject"));
    QVERIFY(function);
    QCOMPARE(withCode, function != data);
    // The handle each lookup gives for address; null when it finds none.
    auto byAddress = [](const void* address) {
        HMODULE found = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(address), &found);
        return found;
    };
    // RtlPcToFileHeader stores the base of the image holding an address, or leaves null.
    auto byPc = [](const void* address) {
        PVOID found = nullptr;
        RtlPcToFileHeader(const_cast<void*>(address), &found);
        return static_cast<HMODULE>(found);
    };
    QCOMPARE(byAddress(data), module);
    QCOMPARE(byPc(data), module);
    QCOMPARE(byAddress(function), module);
    std::uint32_t size = 0;
    // SizeOfImage from the optional header, read before the free so that the same range can be
    // mapped again.
    std::memcpy(&size, base + 0x40 + 24 + 56, 4);
    QVERIFY(FreeLibrary(module));
    SetLastError(0);
    // Once the image is freed, both lookups miss; the flag-based one also sets
    // ERROR_MOD_NOT_FOUND.
    QVERIFY(!byAddress(data));
    QCOMPARE(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    QVERIFY(!byPc(data));
    // The code stays loaded, a shared object of the process like any other.
    QVERIFY(byAddress(function) != module);

    // MAP_FIXED_NOREPLACE fails if any page of the range is still mapped, so getting base back
    // shows that the whole image was released. With other memory there, the lookups must still
    // miss.
    void* again =
        mmap(base, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    QCOMPARE(again, static_cast<void*>(base));
    QVERIFY(!byAddress(data) && !byPc(data));
    QVERIFY(byAddress(function) != module);
    munmap(again, size);
}

void TestWin32Modules::baseNameOnlyOfAModulesHandle_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("name"); // empty: ERROR_INVALID_HANDLE
    QTest::newRow("libc's base") << "libc"
                                 << "libc.so.6";
    QTest::newRow("inside libc") << "inside libc"
                                 << "";
    QTest::newRow("kernel32's base") << "kernel32"
                                     << "KERNEL32.DLL";
    QTest::newRow("inside kernel32") << "inside kernel32"
                                     << "";
}

void TestWin32Modules::baseNameOnlyOfAModulesHandle()
{
    QFETCH(QString, where);
    QFETCH(QString, name);
    Dl_info libc{};
    // Finds libc's load base with dladdr on getpid. This covers a shared object that the module
    // loader did not load.
    QVERIFY(dladdr(dlsym(RTLD_DEFAULT, "getpid"), &libc) && libc.dli_fbase);
    auto* base = static_cast<std::uint8_t*>(where.endsWith("libc") ? libc.dli_fbase
                                                                   : GetModuleHandleW(L"kernel32.dll"));
    // An address 0x10 into a module is no handle. Only the exact base gets a name; otherwise the
    // call returns 0 and sets ERROR_INVALID_HANDLE.
    const auto module = reinterpret_cast<HMODULE>(base + (where.startsWith("inside") ? 0x10 : 0));
    wchar_t got[MAX_PATH] = {};
    SetLastError(0);
    const DWORD n = K32GetModuleBaseNameW(GetCurrentProcess(), module, got, MAX_PATH);
    QCOMPARE(QString::fromWCharArray(got, int(n)), name);
    if (name.isEmpty())
        QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

QTEST_GUILESS_MAIN(TestWin32Modules)
#include "test_win32modules.moc"
