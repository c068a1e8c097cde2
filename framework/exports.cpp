// The library's only visible symbols, and its entry routine.
#include "framework/module_abi.h"
#include "framework/module_base.h"
#include "framework/module_library.h"

extern "C" {

MODULE_EXPORT int32_t MODULE_CDECL getModuleProperties(int32_t index, ModuleProperties* properties) {
    properties->interfaceVersion = moduleInterfaceVersion;
    if (index != 0) return 0;
    module_library::describe(properties);
    return 1;
}

MODULE_EXPORT ModuleBinding* MODULE_CDECL makeModule(int32_t index, int32_t kind, HostCallback hostCallback,
                                                     intptr_t hostHandle) {
    if (index != 0 || kind != moduleKindInstance) return nullptr;
    ModuleBase* module = module_library::create(hostCallback, hostHandle);
    return module ? module->bindingRecord() : nullptr;
}

}  // extern "C"

#ifdef _WIN32
#include <windows.h>

// Nothing to set up or tear down: every instance lives inside the host's calls.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
