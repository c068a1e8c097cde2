// The version resources of the shipped Windows files, read as Windows reads
// them for a file's Details tab: through the version API, the string table
// found through the file's own Translation entry. The build passes the
// version CMake was configured with; the other texts are written out here.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef TAVREL_CMAKE_VERSION
#error "the build passes TAVREL_CMAKE_VERSION and its parts"
#endif

namespace e2e {
namespace {

#define TAVREL_WIDE2(text) L##text
#define TAVREL_WIDE(text) TAVREL_WIDE2(text)
const std::wstring cmakeVersion = TAVREL_WIDE(TAVREL_CMAKE_VERSION);

std::wstring besideThisProgram(const wchar_t* name) {
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    std::wstring path(buffer, length);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// One file's version resource, or nothing when the file has none.
class VersionInfo {
public:
    explicit VersionInfo(const std::wstring& path) {
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
        if (size == 0) return;
        data_.resize(size);
        if (!GetFileVersionInfoW(path.c_str(), 0, size, data_.data())) data_.clear();
    }
    bool found() const { return !data_.empty(); }

    const VS_FIXEDFILEINFO* fixed() const {
        UINT length = 0;
        void* value = query(L"\\", &length);
        return value && length >= sizeof(VS_FIXEDFILEINFO) ? static_cast<VS_FIXEDFILEINFO*>(value) : nullptr;
    }
    // The first language and code page the file declares, as "040904b0".
    std::wstring translation() const {
        UINT length = 0;
        const WORD* pair = static_cast<const WORD*>(query(L"\\VarFileInfo\\Translation", &length));
        if (!pair || length < 2 * sizeof(WORD)) return L"";
        std::wstring text;
        for (WORD word : {pair[0], pair[1]})
            for (int shift = 12; shift >= 0; shift -= 4) text += L"0123456789abcdef"[(word >> shift) & 0xF];
        return text;
    }
    // A text of the string table; "(missing)" when there is none.
    std::wstring text(const std::wstring& key) const {
        UINT length = 0;
        const wchar_t* value =
            static_cast<const wchar_t*>(query(L"\\StringFileInfo\\" + translation() + L"\\" + key, &length));
        if (!value) return L"(missing)";
        // The length counts the terminating null when the file stores one.
        std::wstring result(value, length);
        while (!result.empty() && result.back() == L'\0') result.pop_back();
        return result;
    }

private:
    void* query(const std::wstring& path, UINT* length) const {
        void* value = nullptr;
        auto* data = const_cast<unsigned char*>(data_.data());
        return VerQueryValueW(data, path.c_str(), &value, length) ? value : nullptr;
    }
    std::vector<unsigned char> data_;
};

// ---------------------------------------------------------------------------
// Version resources of tavrel.sem and semhost.exe

TEST(VersionResource, EachShippedFileCarriesTheConfiguredVersionAndTheMaker) {
    const DWORD versionHigh = MAKELONG(TAVREL_CMAKE_VERSION_MINOR, TAVREL_CMAKE_VERSION_MAJOR);
    const DWORD versionLow = MAKELONG(0, TAVREL_CMAKE_VERSION_PATCH);
    const struct {
        const wchar_t* file;
        DWORD fileType;
    } files[] = {{L"tavrel.sem", VFT_DLL}, {L"semhost.exe", VFT_APP}};
    for (const auto& row : files) {
        const std::string file = narrow(row.file);
        const VersionInfo info(besideThisProgram(row.file));
        ASSERT_TRUE(info.found()) << file << ": no version resource";

        const VS_FIXEDFILEINFO* fixed = info.fixed();
        ASSERT_NE(fixed, nullptr) << file;
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu) << file;
        EXPECT_EQ(fixed->dwFileVersionMS, versionHigh) << file;
        EXPECT_EQ(fixed->dwFileVersionLS, versionLow) << file;
        EXPECT_EQ(fixed->dwProductVersionMS, versionHigh) << file;
        EXPECT_EQ(fixed->dwProductVersionLS, versionLow) << file;
        EXPECT_EQ(fixed->dwFileType, row.fileType) << file;
        EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << file << ": flagged debug, pre-release or patched";

        EXPECT_EQ(info.translation(), L"040904b0") << file << ": US English, Unicode";
        const struct {
            const wchar_t* key;
            std::wstring expected;
        } texts[] = {
            {L"FileVersion", cmakeVersion},  {L"ProductVersion", cmakeVersion},
            {L"ProductName", L"Tavrel"},     {L"CompanyName", L"ORVEK"},
            {L"OriginalFilename", row.file}, {L"LegalCopyright", L"Copyright (c) 2026 Halvarn"},
        };
        for (const auto& text : texts)
            EXPECT_EQ(narrow(info.text(text.key)), narrow(text.expected)) << file << " " << narrow(text.key);
        const std::wstring description = info.text(L"FileDescription");
        EXPECT_NE(description, L"(missing)") << file;
        EXPECT_EQ(description.find(L"Tavrel"), 0u) << file << ": FileDescription " << narrow(description);
    }
}

}  // namespace
}  // namespace e2e
