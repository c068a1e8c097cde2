// Loading a Windows DLL.
#include <windows.h>

#include <cstdio>

#include "host/binding/module_loader_platform.h"
#include "host/text/path_names.h"
#include "host/text/windows_text.h"

namespace semhost::loader {

// LoadLibraryW searches several directories for a bare name, so "reverb.dll" is passed as
// ".\reverb.dll".
std::string asFilePath(const std::string& path) { return fileNameStart(path) != 0 ? path : ".\\" + path; }

std::vector<uint8_t> fileStart(const std::string& file, std::size_t size) {
    std::FILE* stream = _wfopen(widePath(file).c_str(), L"rb");
    std::vector<uint8_t> bytes(size);
    // A short file gives only the bytes read, one that did not open gives none.
    bytes.resize(stream ? std::fread(bytes.data(), 1, size, stream) : 0);
    if (stream) std::fclose(stream);
    return bytes;
}

void* open(const std::string& file, std::string& error) {
    // No message box from the system if the file is not a loadable library.
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE handle = LoadLibraryW(widePath(file).c_str());
    // Taken before SetErrorMode is called again, since another system call may replace the last
    // error.
    if (!handle) error = systemErrorText(GetLastError());
    // The error mode belongs to the whole process, so the earlier one is put back whether or not
    // the load worked.
    SetErrorMode(previous);
    return reinterpret_cast<void*>(handle);
}

void close(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }

void* symbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void* ordinal(void* handle, unsigned number) {
    // GetProcAddress accepts an ordinal in place of the name pointer: the number in the low 16
    // bits and zeros above it.
    return reinterpret_cast<void*>(
        GetProcAddress(static_cast<HMODULE>(handle), reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(number))));
}

const bool hasOrdinals = true;

std::string windowsImageMismatch(const std::vector<uint8_t>& bytes) {
    const uint32_t header = little32(bytes, 0x3C);
    // The 6 bytes are the signature and the machine field. The sum is made in 64 bits, so that a
    // header offset near 4 GiB cannot wrap and pass. A header beyond the bytes given leaves the
    // reason open.
    if (uint64_t(header) + 6 > bytes.size() || little32(bytes, header) != 0x00004550)  // "PE\0\0"
        return std::string();
    const unsigned machine = little16(bytes, header + 4);
    if (machine == 0x8664 || machine == 0xAA64)
        return std::string("it is a 64-bit Windows module library (") + (machine == 0x8664 ? "x64" : "ARM64") +
               "); this semhost.exe loads 32-bit ones";
    // For another machine, 32-bit x86 among them, the format explains nothing, and Library::load
    // goes on to look for a missing library.
    return std::string();
}

std::string elfObjectMismatch(const std::vector<uint8_t>&) {
    return "it is a Linux shared object; load it with the native semhost";
}

}  // namespace semhost::loader
