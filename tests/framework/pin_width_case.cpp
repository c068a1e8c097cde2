// One pin described through the typed helpers, as a module's getPinProperties
// describes it: PIN_KIND picks the helper (0 list, 1 byte, 2 integer, 3 host
// value), PIN_VARIABLE the type of the module's variable. pin_width_check.cmake
// compiles it once per case.
#include "framework/pin_description.h"

struct Module {
    PIN_VARIABLE variable{};

    void describe(PinProperties* record) {
#if PIN_KIND == 0
        describeListPin(record, pinDirectionInput, "List", variable, "Off=0,On=1", "0");
#elif PIN_KIND == 1
        describeBytePin(record, pinDirectionInput, "Byte", variable, "0");
#elif PIN_KIND == 2
        describeIntPin(record, pinDirectionInput, "Integer", variable, "0");
#else
        describeHostValuePin(record, pinDirectionInput, "Host value", variable);
#endif
    }
};

void describePin(PinProperties* record) {
    static Module module;
    module.describe(record);
}
