/* The modules the benchmarks measure the library against (see
 * baseline_module.c): the least possible code through the same binary
 * contract, and the least code that does the module's whole job. */
#ifndef BASELINE_MODULE_H
#define BASELINE_MODULE_H

#include "framework/module_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* makeModule's signature, so a host reaches them exactly as it reaches the
 * library's export: through a function pointer, then through the record.
 * Unlike the library's, they need a host callback. */
ModuleBinding* MODULE_CDECL leastPossibleMakeModule(int32_t index, int32_t kind, HostCallback hostCallback,
                                                    intptr_t hostHandle);
ModuleBinding* MODULE_CDECL sameJobMakeModule(int32_t index, int32_t kind, HostCallback hostCallback,
                                              intptr_t hostHandle);

#ifdef __cplusplus
}
#endif

#endif /* BASELINE_MODULE_H */
