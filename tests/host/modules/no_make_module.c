/* A library with getModuleProperties and without makeModule: the validator
 * must report the missing export as a failed check, not stop. */
#include "framework/module_abi.h"

MODULE_EXPORT int32_t MODULE_CDECL getModuleProperties(int32_t index, ModuleProperties* properties) {
    properties->interfaceVersion = moduleInterfaceVersion;
    if (index != 0) return 0;
    properties->name = "Half";
    properties->identifier = "semhost half test module";
    properties->aboutText = "has no makeModule";
    return 1;
}
