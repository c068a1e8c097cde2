// Loads a module library (a Windows DLL for the Windows host, a shared object
// natively) and finds its exports.
#pragma once

#include <memory>
#include <string>

#include "framework/module_abi.h"

namespace semhost {

class ModuleLibrary {
public:
    // A path is always taken as a file: a bare name means the one in the
    // current directory, never one found along a library search path. Paths
    // are UTF-8. On failure, error holds the reason without the path; for a
    // file built for another platform it says so and which host loads it
    // ("it is a Windows module library; load it with semhost.exe").
    static std::unique_ptr<ModuleLibrary> load(const std::string& path, std::string& error);

    ModuleLibrary(const ModuleLibrary&) = delete;
    ModuleLibrary& operator=(const ModuleLibrary&) = delete;
    ~ModuleLibrary();  // unloads: every address taken from the library dies with it

    // Null when the library has no such export.
    void* symbol(const char* name) const;
    // Windows exports by ordinal; null where there are none (natively).
    void* ordinal(unsigned number) const;

    GetModulePropertiesFunction getModuleProperties() const {
        return reinterpret_cast<GetModulePropertiesFunction>(symbol("getModuleProperties"));
    }
    MakeModuleFunction makeModule() const { return reinterpret_cast<MakeModuleFunction>(symbol("makeModule")); }

    const std::string& path() const { return path_; }

private:
    ModuleLibrary(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void* handle_;
    std::string path_;
};

#ifdef _WIN32
// Text for the wide-character system calls: UTF-8 to UTF-16 (bytes that are
// not UTF-8 are taken in the ANSI code page, as the narrow calls would), and
// back (what UTF-16 cannot hold becomes U+FFFD).
std::wstring widePath(const std::string& utf8);
std::string utf8Text(const wchar_t* wide, int length = -1);
// A system error number in words, in UTF-8, trimmed of its period and line end.
std::string systemErrorText(unsigned long code);
#endif

}  // namespace semhost
