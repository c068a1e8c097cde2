// Crashes on Windows: an exception no handler took, seen by the process's
// last filter.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/binding/binding.h"
#include "host/semhost/validate/instruments/crash_report.h"
#include "host/semhost/validate/instruments/faults.h"
#include "host/text/escaping.h"

namespace semhost::validate {

namespace {

// The filter before ours, the sandbox's, still ends the process.
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;

// A C++ exception of the Microsoft runtime (code 0xE06D7363) carries its
// thrown object and a description of its types: the first type's decorated
// name (".?AVruntime_error@std@@") read back as "std::runtime_error", and
// when one of its types is std::exception, its message. Every address is
// the module's, read as module memory.
std::string microsoftException(const EXCEPTION_RECORD& record) {
    // The three parameters are needed because the thrown object is read from the second and the
    // description of its types from the third. An empty answer means the record is not such an
    // exception, or its description could not be read.
    if (record.ExceptionCode != 0xE06D7363 || record.NumberParameters < 3 ||
        record.ExceptionInformation[0] != 0x19930520)
        return "";
    // Reads four bytes, the size of an address in the layout walked here. Its answer is checked at
    // each step, so a bad address ends the walk and no unread value is used as the next address.
    const auto word = [](uintptr_t address, uint32_t& value) {
        return readModuleMemory(reinterpret_cast<const void*>(address), &value, sizeof value);
    };
    // Goes from an entry of the type list to its type descriptor (at offset 4) and on to the
    // decorated name (at offset 8 of that). Names that are not a plain class (.?AV) or struct
    // (.?AU) give an empty string.
    const auto typeName = [&](uint32_t catchable) {
        uint32_t descriptor = 0;
        if (!word(catchable + 4, descriptor)) return std::string();
        const ModuleText name = readModuleText(reinterpret_cast<const void*>(uintptr_t(descriptor) + 8), 256);
        if (!name.isRead() || (name.bytes.compare(0, 4, ".?AV") != 0 && name.bytes.compare(0, 4, ".?AU") != 0))
            return std::string();
        // "runtime_error@std@@": the innermost name first.
        std::string text, parts = name.bytes.substr(4);
        while (!parts.empty() && parts.back() == '@') parts.pop_back();
        // Takes the scopes off from the right: "runtime_error@std" gives text "std::" and leaves
        // "runtime_error", which is added after the loop.
        for (size_t at; (at = parts.rfind('@')) != std::string::npos; parts.erase(at))
            text += parts.substr(at + 1) + "::";
        return text + parts;
    };
    uint32_t types = 0, count = 0, first = 0;
    const uintptr_t throwInfo = record.ExceptionInformation[2];
    // The list starts with its count, and the entries follow at offset 4. The first entry is the
    // thrown type itself, its bases come after it, so that one gives the name to report.
    if (!word(throwInfo + 12, types) || !word(types, count) || count == 0 || !word(types + 4, first)) return "";
    std::string text = "of type " + typeName(first);
    // The count comes from the module's memory, so the walk stops at 32 entries whatever it says.
    for (uint32_t i = 0; i < count && i < 32; ++i) {
        uint32_t catchable = 0;
        if (!word(types + 4 + 4 * i, catchable) || typeName(catchable) != "std::exception") continue;
        uint32_t message = 0;
        // The message pointer is read at offset 4 of the thrown object, just behind its virtual
        // table pointer.
        if (word(record.ExceptionInformation[1] + 4, message)) {
            const ModuleText what = readModuleText(reinterpret_cast<const void*>(uintptr_t(message)), 1024);
            if (what.isRead()) text += " (\"" + printable(what.bytes) + "\")";
        }
        break;
    }
    return text;
}

// Writes the exception's own line first when it is a C++ one, then the general crash report, and
// leaves the outcome to the filter that was there before.
LONG WINAPI onUnhandled(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if (const std::string thrown = microsoftException(record); !thrown.empty()) {
        const CrashCall call = crashCall();
        std::fprintf(stderr, "%s%s escaped from %s\n", exceptionNote, thrown.c_str(),
                     call.entry ? callName(call.entry, call.detail).c_str() : "no call into the module");
        std::fflush(stderr);
    }
    // For an access violation the second parameter is the address touched. With fewer than two
    // parameters, 0 is reported.
    const uintptr_t address = record.NumberParameters >= 2 ? record.ExceptionInformation[1] : 0;
    reportCrash("exception", record.ExceptionCode, address, reinterpret_cast<uintptr_t>(record.ExceptionAddress));
    // Without an earlier filter the search goes on, so the system's default handling ends the
    // process.
    return previousFilter ? previousFilter(exception) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void catchCrashes() {
    const LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(onUnhandled);
    // A second call gets onUnhandled back as the previous filter. Storing it would make the filter
    // call itself without end.
    if (previous != onUnhandled) previousFilter = previous;
}

namespace crash {

bool moduleAt(uintptr_t address, char* name, size_t room, uintptr_t& base) {
    HMODULE module = nullptr;
    char path[MAX_PATH] = "";
    // The address may lie anywhere in the module. The reference count stays as it was, so a lookup
    // does not keep the library loaded.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(address), &module) ||
        !GetModuleFileNameA(module, path, sizeof path))
        return false;
    const char* file = std::strrchr(path, '\\');
    const char* start = file ? file + 1 : path;
    // Cuts a long name to fit with its terminator. room must be at least 1, since room - 1 would
    // wrap at 0.
    const size_t length = std::min(std::strlen(start), room - 1);
    std::memcpy(name, start, length);
    name[length] = '\0';
    base = reinterpret_cast<uintptr_t>(module);
    return true;
}

// Goes straight to the handle, past the C library's buffers and their locks.
void writeError(const char* text, size_t length) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, DWORD(length), &written, nullptr);
}

}  // namespace crash

}  // namespace semhost::validate
