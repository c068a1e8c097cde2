// The words of every request a module makes that the contract keeps 0: any
// other value is a noted fault, whichever check is running.
#pragma once

#include "host/binding/binding.h"

namespace semhost::validate {

void checkZeroWords(const Request& request);

}  // namespace semhost::validate
