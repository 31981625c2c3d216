// dll_entry_test.cpp - boxReduce.dll as a Windows host loads it: export names, link, unlink.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testhost/testhost.h"
#include "tests/win32/win32_modules.h"

namespace {

using LinkEntry = std::int32_t(HOST_STDCALL*)(FunctionExporter*);
using UnlinkEntry = std::int32_t(HOST_STDCALL*)();

// GetProcAddress returns a generic function pointer; going through void (*)() says the cast is meant.
template <class Entry>
Entry entry(FARPROC address) {
    return reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(address));
}

const IMAGE_NT_HEADERS32* imageHeaders(HMODULE module) {
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    return reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
}

// The export directory of a loaded image, as the loader reads it.
struct ExportDirectory {
    std::string moduleName;
    std::vector<std::string> names;
};

ExportDirectory readExportDirectory(HMODULE module) {
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const IMAGE_NT_HEADERS32* nt = imageHeaders(module);
    const IMAGE_DATA_DIRECTORY& entryData = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ExportDirectory result;
    if (entryData.VirtualAddress == 0) return result;
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + entryData.VirtualAddress);
    result.moduleName = reinterpret_cast<const char*>(base + exports->Name);
    const auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        result.names.emplace_back(reinterpret_cast<const char*>(base + nameRvas[i]));
    }
    return result;
}

class LoadedDll {
public:
    explicit LoadedDll(const std::string& path) : module(LoadLibraryA(path.c_str())) {}
    ~LoadedDll() {
        if (module != nullptr) FreeLibrary(module);
    }
    LoadedDll(const LoadedDll&) = delete;
    LoadedDll& operator=(const LoadedDll&) = delete;

    HMODULE get() const { return module; }
    FARPROC byName(const char* name) const { return GetProcAddress(module, name); }
    FARPROC byOrdinal(WORD ordinal) const { return GetProcAddress(module, MAKEINTRESOURCEA(ordinal)); }

private:
    HMODULE module;
};

TEST(ShippedDll, ExportsFourNamesForTwoEntryPoints) {
    LoadedDll dll(shippedModulePath());
    ASSERT_NE(dll.get(), nullptr) << "LoadLibrary failed with error " << GetLastError();

    const ExportDirectory exports = readExportDirectory(dll.get());
    EXPECT_EQ(exports.moduleName, "boxReduce.dll");
    std::vector<std::string> names = exports.names;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"V2Link", "V2Unlink", "_V2Link@4", "_V2Unlink@0"}));

    const FARPROC link = dll.byName("V2Link");
    const FARPROC unlink = dll.byName("V2Unlink");
    ASSERT_NE(link, nullptr);
    ASSERT_NE(unlink, nullptr);
    EXPECT_NE(link, unlink);
    EXPECT_EQ(dll.byName("_V2Link@4"), link);
    EXPECT_EQ(dll.byName("_V2Unlink@0"), unlink);
    EXPECT_EQ(dll.byOrdinal(1), link);
    EXPECT_EQ(dll.byOrdinal(2), unlink);
    EXPECT_EQ(dll.byOrdinal(3), link);
    EXPECT_EQ(dll.byOrdinal(4), unlink);

    // The system calls the entries' SEH handlers only in an image that does not declare it has none.
    EXPECT_EQ(imageHeaders(dll.get())->OptionalHeader.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NO_SEH, 0);
}

// Link and unlink twice, crossing the plain and the decorated names: each pair adds the
// method and removes it again, and at the end every value, string and reference is back.
TEST(ShippedDll, LinksAndUnlinksUnderEitherNameAndLeavesNothingBehind) {
    testhost::Host host;
    testhost::Class* layerClass = host.defineLayerClass();
    {
        LoadedDll dll(shippedModulePath());
        ASSERT_NE(dll.get(), nullptr) << "LoadLibrary failed with error " << GetLastError();
        const struct {
            const char* linkName;
            const char* unlinkName;
        } rounds[] = {{"V2Link", "_V2Unlink@0"}, {"_V2Link@4", "V2Unlink"}};
        for (const auto& round : rounds) {
            SCOPED_TRACE(std::string(round.linkName) + " then " + round.unlinkName);
            EXPECT_EQ(entry<LinkEntry>(dll.byName(round.linkName))(host.exporter()), 0);
            EXPECT_TRUE(layerClass->hasOwnMember(u"boxReduce"));
            EXPECT_EQ(entry<UnlinkEntry>(dll.byName(round.unlinkName))(), 0);
            EXPECT_FALSE(layerClass->hasOwnMember(u"boxReduce"));
        }
    }
    host.teardown();
    EXPECT_EQ(host.counts(), testhost::Counts{}) << testhost::toString(host.counts());
    EXPECT_TRUE(host.misuses().empty());
}

// Runs body(context) with the stack pointer at each 4-byte step of a 32-byte boundary, as a
// host may call the module: Windows keeps a 32-bit stack aligned to 4 bytes only.
void runWithStackSkew(void (*body)(void*), void* context, std::uint32_t skew) {
    struct Call {
        void (*body)(void*);
        void* context;
        std::uint32_t skew;
    } call = {body, context, skew};
    // Stack: esp to a 32-byte boundary, less skew, then the argument: body starts at
    // -(skew + 8) modulo 32, its return address pushed. esi keeps the old esp across
    // the call, and edi the record: both are the callee's to preserve.
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "andl $-32, %%esp\n\t"
        "subl 8(%%edi), %%esp\n\t"
        "pushl 4(%%edi)\n\t"
        "call *(%%edi)\n\t"
        "movl %%esi, %%esp\n\t"
        :
        : "D"(&call)
        : "esi", "eax", "ecx", "edx", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6",
          "xmm7");
}

// Reductions that reach every kind of row function: weighed rows and gathered columns,
// whole blocks, halves, and spans of many rows summed ahead.
struct SkewedCalls {
    testhost::Host* host;
    testhost::LayerObject* source;
    std::vector<testhost::LayerObject*> destinations;
    std::vector<HostResult> results;
};

const double destinationSizes[][2] = {{71.3, 33.7}, {50.0, 25.0}, {100.0, 50.0}, {20.1, 9.7}};

void reduceIntoEach(void* context) {
    auto& calls = *static_cast<SkewedCalls*>(context);
    for (std::size_t i = 0; i < calls.destinations.size(); ++i) {
        const double* size = destinationSizes[i];
        calls.results.push_back(calls.host->callMethod(calls.destinations[i], u"boxReduce",
                                                       {0.0, 0.0, size[0], size[1], calls.source, tTVInteger{0},
                                                        tTVInteger{0}, tTVInteger{200}, tTVInteger{100}}));
    }
}

// The shipped DLL picks the widest row functions this processor runs (AVX2 here, where
// there is one) and must spill their registers safely on a stack of any alignment.
TEST(ShippedDll, ReducesAlikeOnAStackOfAnyAlignment) {
    testhost::Host host;
    host.defineLayerClass();
    testhost::Module module(shippedModulePath());
    ASSERT_EQ(module.link(host.exporter()), 0);
    testhost::LayerObject* source = host.newLayer(200, 100);
    std::vector<std::uint32_t> pixels(200 * 100);
    std::uint32_t state = 0x2545f491u;
    for (std::uint32_t& pixel : pixels) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        pixel = state;
    }
    source->setPixels(pixels);
    std::vector<std::vector<std::uint32_t>> firstResults;
    for (std::uint32_t skew = 0; skew < 32; skew += 4) {
        SCOPED_TRACE("the stack " + std::to_string(skew) + " bytes off a 32-byte boundary");
        SkewedCalls calls = {&host, source, {}, {}};
        for (const auto& size : destinationSizes)
            calls.destinations.push_back(
                host.newLayer(static_cast<std::int32_t>(size[0] + 0.99), static_cast<std::int32_t>(size[1] + 0.99)));
        runWithStackSkew(reduceIntoEach, &calls, skew);
        ASSERT_EQ(calls.results, std::vector<HostResult>(calls.destinations.size(), 0));
        for (std::size_t i = 0; i < calls.destinations.size(); ++i) {
            if (skew == 0) firstResults.push_back(calls.destinations[i]->pixels());
            else
                EXPECT_EQ(calls.destinations[i]->pixels(), firstResults[i]) << "destination " << i;
        }
    }
    EXPECT_EQ(module.unlink(), 0);
    host.teardown();
    EXPECT_TRUE(host.misuses().empty());
}

}  // namespace
