/*
 * Answers errno, or EIO for 0, which would read as no failure.
 */
#include <cerrno>

#include "host/semhost/standard_output.h"

namespace semhost {

int lastWriteFailure() { return errno ? errno : EIO; }

}  // namespace semhost
