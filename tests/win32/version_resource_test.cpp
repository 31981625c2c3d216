// version_resource_test.cpp - what Windows reads of boxReduce.dll's version resource.
//
// Read through the version API, as Explorer's Properties > Details reads it: the fixed
// numbers must be the project version and each string what the build states. A build
// between releases (1.0.1-dev) says so in its strings and its pre-release flag, and its
// product version names the commit, so that two such builds can be told apart.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <vector>

#include "tests/win32/win32_modules.h"

namespace {

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

bool endsWith(const std::wstring& text, const std::wstring& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class VersionBlock {
public:
    explicit VersionBlock(const std::string& path) {
        const std::wstring file = wide(path);
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
        if (size == 0) return;
        bytes.resize(size);
        if (!GetFileVersionInfoW(file.c_str(), 0, size, bytes.data())) bytes.clear();
    }

    bool present() const { return !bytes.empty(); }

    const VS_FIXEDFILEINFO* fixed() const {
        void* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(bytes.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
            return nullptr;
        }
        return static_cast<const VS_FIXEDFILEINFO*>(value);
    }

    // A string of the U.S. English, Unicode table; "<missing>" when there is none.
    std::wstring text(const wchar_t* name) const {
        const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        void* value = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(bytes.data(), path.c_str(), &value, &length)) return L"<missing>";
        return static_cast<const wchar_t*>(value);
    }

private:
    std::vector<unsigned char> bytes;  // VerQueryValueW may write into it
};

TEST(ShippedDll, VersionResourceNamesTheRelease) {
    const VersionBlock block(shippedModulePath());
    ASSERT_TRUE(block.present()) << "no version resource in " << shippedModulePath();

    const VS_FIXEDFILEINFO* fixed = block.fixed();
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const DWORD versionMs = MAKELONG(BOXREDUCE_VERSION_MINOR, BOXREDUCE_VERSION_MAJOR);
    const DWORD versionLs = MAKELONG(0, BOXREDUCE_VERSION_PATCH);
    EXPECT_EQ(fixed->dwFileVersionMS, versionMs);
    EXPECT_EQ(fixed->dwFileVersionLS, versionLs);
    EXPECT_EQ(fixed->dwProductVersionMS, versionMs);
    EXPECT_EQ(fixed->dwProductVersionLS, versionLs);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    const DWORD expectedFlags = BOXREDUCE_PRERELEASE ? VS_FF_PRERELEASE : 0u;
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, expectedFlags)
        << "a pre-release flag between releases only, never a debug build";

    const struct {
        const wchar_t* name;
        std::wstring expected;
    } strings[] = {
        {L"FileVersion", wide(BOXREDUCE_VERSION)},
        {L"ProductVersion", wide(BOXREDUCE_PRODUCT_VERSION)},
        {L"ProductName", L"boxReduce"},
        {L"InternalName", L"boxReduce"},
        {L"OriginalFilename", L"boxReduce.dll"},
        {L"FileDescription", wide(BOXREDUCE_DESCRIPTION)},
        {L"LegalCopyright", wide(BOXREDUCE_COPYRIGHT)},
    };
    for (const auto& field : strings) {
        SCOPED_TRACE(std::string(field.name, field.name + wcslen(field.name)));
        EXPECT_EQ(block.text(field.name), field.expected);
    }
    // One line, naming the method it adds.
    EXPECT_NE(block.text(L"FileDescription").find(L"Layer.boxReduce"), std::wstring::npos);
    EXPECT_EQ(block.text(L"FileDescription").find(L'\n'), std::wstring::npos);
    EXPECT_EQ(block.text(L"LegalCopyright").rfind(L"Copyright ", 0), 0u);
}

// What a user compares: the strings alone tell a release, a build between releases, and
// two such builds of different commits apart.
TEST(ShippedDll, VersionStringsTellBuildsApart) {
    const VersionBlock block(shippedModulePath());
    ASSERT_TRUE(block.present()) << "no version resource in " << shippedModulePath();
    const VS_FIXEDFILEINFO* fixed = block.fixed();
    ASSERT_NE(fixed, nullptr);
    const std::wstring fileVersion = block.text(L"FileVersion");
    const std::wstring productVersion = block.text(L"ProductVersion");

    // "-dev" exactly when the pre-release flag is set; the numbers before it are the fixed ones.
    const bool prerelease = (fixed->dwFileFlags & fixed->dwFileFlagsMask & VS_FF_PRERELEASE) != 0;
    EXPECT_EQ(endsWith(fileVersion, L"-dev"), prerelease)
        << "FileVersion " << std::string(fileVersion.begin(), fileVersion.end());
    const std::wstring numbers = std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." +
                                 std::to_wstring(LOWORD(fixed->dwFileVersionMS)) + L"." +
                                 std::to_wstring(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(fileVersion, prerelease ? numbers + L"-dev" : numbers);

    // The product version is the file version, then "+" and 12 hex digits of the commit when
    // the build came from a git checkout.
    ASSERT_EQ(productVersion.rfind(fileVersion, 0), 0u);
    const std::wstring commit = productVersion.substr(fileVersion.size());
    if (std::string(BOXREDUCE_COMMIT).empty()) {
        EXPECT_EQ(commit, L"");
    } else {
        ASSERT_EQ(commit.size(), 13u) << "product version "
                                      << std::string(productVersion.begin(), productVersion.end());
        EXPECT_EQ(commit[0], L'+');
        for (std::size_t i = 1; i < commit.size(); ++i) {
            EXPECT_TRUE(std::iswxdigit(commit[i]) && !std::iswupper(commit[i])) << "at " << i;
        }
        EXPECT_EQ(commit.substr(1), wide(BOXREDUCE_COMMIT));
    }
}

}  // namespace
