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
    // current directory, never one found along a library search path. On
    // failure, error holds the reason without the path.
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

}  // namespace semhost
