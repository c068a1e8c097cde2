// Pins and the pin table.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "framework/module_base.h"

Pin* PinTable::allocate(int32_t count) noexcept {
    const std::size_t wanted = static_cast<std::size_t>(count);
    // A negative count, cast to a huge size, is refused here too.
    if (wanted > SIZE_MAX / sizeof(Pin)) return nullptr;
    // Zero pins still take one byte, so null means only failure.
    return static_cast<Pin*>(std::malloc(wanted ? wanted * sizeof(Pin) : 1));
}
