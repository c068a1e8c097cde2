/*
 * Opens a module library through the platform's loader functions and ties its handle to a Library
 * object. load tries the system first and studies the file only after a failure, to give a clearer
 * reason than the system's own. The constructor looks up both entry points at once, and the
 * destructor closes the handle.
 */
#include "host/binding/module_loader.h"

#include <cstring>
#include <vector>

#include "host/binding/missing_library.h"
#include "host/binding/module_loader_platform.h"

namespace semhost {

namespace {

// Why a file that did not load is not for this host, from its first bytes;
// empty when nothing there tells.
std::string mismatch(const std::string& path) {
    const std::vector<uint8_t> bytes = loader::fileStart(path, 4096);
    auto startsWith = [&](const char* magic) {
        const std::size_t size = std::strlen(magic);
        return bytes.size() >= size && std::memcmp(bytes.data(), magic, size) == 0;
    };
    if (startsWith("MThd")) return "it is a MIDI file, not a module library";
    if (startsWith("MZ")) return loader::windowsImageMismatch(bytes);
    if (startsWith("\x7f"
                   "ELF"))
        return loader::elfObjectMismatch(bytes);
    return std::string();
}

}  // namespace

std::unique_ptr<Library> Library::load(const std::string& path, std::string& error) {
    const std::string file = loader::asFilePath(path);
    void* handle = loader::open(file, error);
    if (!handle) {
        // The more telling reasons go first: a file of the wrong kind, then a library it needs
        // that is missing. If neither answers, the system's text stays in error.
        std::string reason = mismatch(file);
        if (reason.empty()) reason = missingLibrary(file, error);
        if (!reason.empty()) error = reason;
        return nullptr;
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Library>(new Library(handle, path));
}

// symbol() reads handle_, so handle_ must stay declared before the two function pointers: members
// are initialised in the order of their declaration.
Library::Library(void* handle, std::string path)
    : handle_(handle),
      path_(std::move(path)),
      getModuleProperties_(reinterpret_cast<GetModulePropertiesFunction>(symbol("getModuleProperties"))),
      makeModule_(reinterpret_cast<MakeModuleFunction>(symbol("makeModule"))) {}

Library::~Library() { loader::close(handle_); }

void* Library::symbol(const char* name) const { return loader::symbol(handle_, name); }

void* Library::ordinal(unsigned number) const { return loader::ordinal(handle_, number); }

bool Library::hasOrdinals() { return loader::hasOrdinals; }

}  // namespace semhost
