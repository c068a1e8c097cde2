#include <windows.h>

#include <cerrno>

#include "host/semhost/standard_output.h"

namespace semhost {

// The C runtime's write leaves errno at EINVAL, or untouched, for a pipe
// whose reader is gone; the system's own error says what happened: the pipe
// is being closed (ERROR_NO_DATA), or, under Wine, whose pipes are the host
// system's, nobody is at the other end.
int lastWriteFailure() {
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED) return EPIPE;
    return errno ? errno : EIO;
}

}  // namespace semhost
