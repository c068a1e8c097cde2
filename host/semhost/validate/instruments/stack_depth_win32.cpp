#include <windows.h>

#include <cstdint>

#include "host/semhost/validate/instruments/stack_depth.h"
#include "host/text/windows_text.h"

namespace semhost::validate {

namespace {

DWORD WINAPI runWork(void* work) {
    (*static_cast<const std::function<void()>*>(work))();
    return 0;
}

}  // namespace

std::string runOnThread(size_t stackSize, const std::function<void()>& work) {
    // The size as committed, not only reserved: the fill writes it all, past
    // where a guard page would stop it.
    const HANDLE thread =
        CreateThread(nullptr, stackSize, runWork, const_cast<std::function<void()>*>(&work), 0, nullptr);
    if (!thread) return "the check's thread did not start: " + systemErrorText(GetLastError());
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return "";
}

const unsigned char* stackFloor() {
    // The lowest committed byte, below it the guard page: the thread block's
    // StackLimit, at fs:8 on 32-bit Windows.
    uintptr_t limit = 0;
    asm volatile("movl %%fs:8, %0" : "=r"(limit));
    return reinterpret_cast<const unsigned char*>(limit);
}

}  // namespace semhost::validate
