// Loads a module library (a Windows DLL for the Windows host, a shared object
// natively) and finds its exports.
#pragma once

#include <memory>
#include <string>

#include "framework/module_abi.h"

namespace semhost {

// A module library file, loaded, and its two exports, looked up once.
class Library {
public:
    // A path is always taken as a file: a bare name means the one in the
    // current directory, never one found along a library search path. Paths
    // are UTF-8. Null on failure, with the reason in error, without the path;
    // for a file built for another platform it says so and which host loads
    // it ("it is a Windows module library; load it with semhost.exe"). A
    // missing export is no load failure: its function is null.
    static std::unique_ptr<Library> load(const std::string& path, std::string& error);

    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library();  // unloads: every address taken from the library dies with it

    const std::string& path() const { return path_; }
    GetModulePropertiesFunction getModuleProperties() const { return getModuleProperties_; }
    MakeModuleFunction makeModule() const { return makeModule_; }
    // Any export by name, or by ordinal (Windows only); null where there is none.
    void* symbol(const char* name) const;
    void* ordinal(unsigned number) const;
    // Whether this platform's libraries export by ordinal at all.
    static bool hasOrdinals();

private:
    Library(void* handle, std::string path);
    void* handle_;
    std::string path_;
    GetModulePropertiesFunction getModuleProperties_;
    MakeModuleFunction makeModule_;
};

}  // namespace semhost
