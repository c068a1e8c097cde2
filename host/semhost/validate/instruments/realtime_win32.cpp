// Real-time safety's thunks and import slots on 32-bit Windows: the module's
// import address table.
#include <windows.h>

#include <iterator>

#include "host/semhost/validate/instruments/realtime.h"

// The thread's id is at fs:0x24 of its thread block; eax is free at a call
// under cdecl and stdcall alike.
asm(R"(
    .altmacro
    .macro SEMHOST_SLOT_THUNK i
    .text
    .p2align 4
semhostSlotThunk\i:
    movl %fs:0x24, %eax
    cmpl %eax, _semhostWatchedThread
    jne 1f
    lock incl _semhostSlotCounts+4*\i
1:  jmp *_semhostSlotTargets+4*\i
    .endm
    .macro SEMHOST_SLOT_ADDRESS i
    .long semhostSlotThunk\i
    .endm
    .macro SEMHOST_SLOT_TABLE
    .section .rdata,"dr"
    .p2align 2
    .globl _semhostSlotThunks
_semhostSlotThunks:
    .endm
)");
// As %slot counts up, each thunk gets fixed offsets: thunk 3 counts at _semhostSlotCounts+12 and
// jumps through _semhostSlotTargets+12, since entries here are 4 bytes wide.
asm(SEMHOST_SLOT_EXPANSION);

namespace semhost::validate::realtime {

const char* const watchedNames[] = {
    "malloc",
    "calloc",
    "realloc",
    "free",
    "_aligned_malloc",
    "_aligned_free",
    "_Znwj",
    "_Znaj",
    "_ZdlPv",
    "_ZdaPv",
    "_ZdlPvj",
    "_ZdaPvj",
    "??2@YAPAXI@Z",
    "??3@YAXPAX@Z",
    "??_U@YAPAXI@Z",
    "??_V@YAXPAX@Z",
    "HeapAlloc",
    "HeapReAlloc",
    "HeapFree",
    "VirtualAlloc",
    "VirtualFree",
    "GlobalAlloc",
    "LocalAlloc",
    "Sleep",
    "SleepEx",
    "WaitForSingleObject",
    "WaitForSingleObjectEx",
    "WaitForMultipleObjects",
    "WaitForMultipleObjectsEx",
    "EnterCriticalSection",
    "AcquireSRWLockExclusive",
    "AcquireSRWLockShared",
    "CreateFileA",
    "CreateFileW",
    "fopen",
    "_wfopen",
    "_open",
    "_wopen",
    "ReadFile",
    "WriteFile",
    "FlushFileBuffers",
    "DeleteFileA",
    "DeleteFileW",
    "_read",
    "_write",
    "fclose",
    "fread",
    "fwrite",
    "fflush",
    "fgets",
    "fputs",
    "fputc",
    "putc",
    "puts",
    "putchar",
    "printf",
    "fprintf",
    "vprintf",
    "vfprintf",
    "__mingw_printf",
    "__mingw_fprintf",
    "__mingw_vfprintf",
    "__stdio_common_vfprintf",
    "OutputDebugStringA",
    "OutputDebugStringW",
    "WriteConsoleA",
    "WriteConsoleW",
    "ReadConsoleA",
    "ReadConsoleW",
    "AllocConsole",
    "LoadLibraryA",
    "LoadLibraryW",
    "LoadLibraryExA",
    "LoadLibraryExW",
    "FreeLibrary",
    "GetModuleHandleA",
    "GetModuleHandleW",
    "GetModuleHandleExA",
    "GetModuleHandleExW",
    "GetProcAddress",
    "RegOpenKeyA",
    "RegOpenKeyW",
    "RegOpenKeyExA",
    "RegOpenKeyExW",
    "RegCreateKeyExA",
    "RegCreateKeyExW",
    "RegQueryValueExA",
    "RegQueryValueExW",
    "RegGetValueA",
    "RegGetValueW",
    "RegSetValueExA",
    "RegSetValueExW",
    "RegCloseKey",
    "GetDC",
    "GetWindowDC",
    "ReleaseDC",
    "CreateCompatibleDC",
    "CreateDCA",
    "CreateDCW",
    "DeleteDC",
    "BitBlt",
    "StretchBlt",
    "TextOutA",
    "TextOutW",
    "CreateFontA",
    "CreateFontW",
    "CreateFontIndirectA",
    "CreateFontIndirectW",
    "CreateSolidBrush",
    "CreatePen",
    "CreateCompatibleBitmap",
    "CreateDIBSection",
    "SelectObject",
    "DeleteObject",
    "MessageBoxA",
    "MessageBoxW",
    "MessageBeep",
    "CreateWindowExA",
    "CreateWindowExW",
    "DestroyWindow",
    "SendMessageA",
    "SendMessageW",
    "PostMessageA",
    "PostMessageW",
    "PeekMessageA",
    "PeekMessageW",
    "GetMessageA",
    "GetMessageW",
    "DispatchMessageA",
    "DispatchMessageW",
    "InvalidateRect",
    "UpdateWindow",
    "RedrawWindow",
    "MsgWaitForMultipleObjects",
    "SignalObjectAndWait",
    "CreateEventA",
    "CreateEventW",
    "CreateEventExA",
    "CreateEventExW",
    "CreateMutexA",
    "CreateMutexW",
    "CreateMutexExA",
    "CreateMutexExW",
    "CreateSemaphoreA",
    "CreateSemaphoreW",
    "CreateSemaphoreExA",
    "CreateSemaphoreExW",
    "CreateWaitableTimerA",
    "CreateWaitableTimerW",
    "CreateFileMappingA",
    "CreateFileMappingW",
    "OpenEventA",
    "OpenEventW",
    "OpenMutexA",
    "OpenMutexW",
    "OpenProcess",
    "OpenThread",
    "CreateThread",
    "_beginthreadex",
    "DuplicateHandle",
    "CreatePipe",
    "CreateIoCompletionPort",
    "CreateToolhelp32Snapshot",
    "FindFirstFileA",
    "FindFirstFileW",
    "CloseHandle",
    "FindClose",
};
// Taken from the array's own bound, so it follows when names are added or removed.
const size_t watchedNameCount = std::size(watchedNames);

// The thread id is the same value the thunks load from fs:0x24; the two must agree or no call
// would match the watched thread.
uintptr_t currentThreadMark() { return GetCurrentThreadId(); }

// The table argument goes unused because VirtualProtect reports the protection it replaces, which
// is enough to put it back.
bool writeSlot(const ImportTable&, void** slot, void* value) {
    DWORD old = 0;
    // Protection applies to whole pages, so neighbouring slots become writable too until it is
    // restored. On failure the slot is left as it was.
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return false;
    *slot = value;
    // VirtualProtect fails without somewhere to store the previous protection, so old is passed
    // again though its new value is not used.
    VirtualProtect(slot, sizeof *slot, old, &old);
    return true;
}

// Leaves the ImportTable untouched, since writeSlot here has no need of it.
std::string findImports(const void* inModule, ImportTable&,
                        const std::function<void(void** slot, const char* name)>& visit) {
    HMODULE module = nullptr;
    // The first flag makes the call read inModule as an address inside the module instead of a
    // name, hence the cast. The second takes no reference, so no FreeLibrary is owed.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(inModule), &module)) {
        return "the module's image was not found";
    }
    // A module handle is the address its image is loaded at, and the image's own offsets below are
    // all relative to it.
    unsigned char* const base = reinterpret_cast<unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // A module that imports nothing is a success without visits, not a problem.
    if (!imports.VirtualAddress) return "";
    // The descriptors carry no count; one with a zero Name ends them.
    for (auto* library = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); library->Name;
         ++library) {
        // Without its lookup table the names are gone once bound.
        if (!library->OriginalFirstThunk) continue;
        // Two parallel arrays describe a library's imports: lookup keeps the names, while the
        // loader has overwritten bound with addresses. The third name belongs to the third
        // address, so both pointers must advance together.
        auto* lookup = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
        auto* bound = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
        for (; lookup->u1.AddressOfData; ++lookup, ++bound) {
            // An import by ordinal has no name to match. Skipping it with continue still steps
            // both arrays, which keeps them paired.
            if (IMAGE_SNAP_BY_ORDINAL(lookup->u1.Ordinal)) continue;
            // The entry starts with a two-byte hint, and the name follows it.
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + lookup->u1.AddressOfData);
            // Passes the slot's own address, not the function's, so that the visitor can hand it
            // to writeSlot. The name points into the loaded image and lasts only as long as the
            // module.
            visit(reinterpret_cast<void**>(&bound->u1.Function), reinterpret_cast<const char*>(byName->Name));
        }
    }
    return "";
}

}  // namespace semhost::validate::realtime
