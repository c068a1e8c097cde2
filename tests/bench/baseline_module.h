/* The least code that does the module's job through the same binary contract,
 * for the benchmarks to measure against: what is left when the framework
 * costs nothing. */
#ifndef BASELINE_MODULE_H
#define BASELINE_MODULE_H

#include "framework/module_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* makeModule's signature, so a host reaches it exactly as it reaches the
 * library's export: through a function pointer, then through the record.
 * Unlike the library's, it needs a host callback. */
ModuleBinding* MODULE_CDECL baselineMakeModule(int32_t index, int32_t kind, HostCallback hostCallback,
                                               intptr_t hostHandle);

#ifdef __cplusplus
}
#endif

#endif /* BASELINE_MODULE_H */
