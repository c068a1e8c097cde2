/* The contract header must stand alone in a C host, warning-free. */
#include "framework/module_abi.h"

int abiHeaderCompilesAsC(void) { return (int)sizeof(ModuleBinding); }
