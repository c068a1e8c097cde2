// What a module library built on this framework supplies to the exports: the
// description of its one module type and the creation of an instance.
#pragma once

#include "framework/module_abi.h"

class ModuleBase;

namespace module_library {

// Writes name, identifier and aboutText; answers true.
bool describe(ModuleProperties* properties) noexcept;

// A new instance from the ordinary allocator, or null when memory runs out.
ModuleBase* create(HostCallback hostCallback, intptr_t hostHandle) noexcept;

}  // namespace module_library
