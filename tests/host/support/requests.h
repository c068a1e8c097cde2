// What tests ask of the requests a module made of the host.
#pragma once

#include "host/binding/binding.h"

// True when index, value, pointer and floatValue are all zero: the request
// says nothing but what it is.
inline bool carriesOnlyItsCode(const semhost::Request& request) {
    return request.index == 0 && request.value == 0 && request.pointer == 0 && request.floatValue == 0.0f;
}
