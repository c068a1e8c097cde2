#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/binding/binding.h"

namespace semhost {

namespace {

// Where the kernel refuses process_vm_readv (some sandboxes do), a pipe does
// the same: write() fails with EFAULT where a plain read would fault.
bool readThroughPipe(const void* address, void* out, std::size_t size) {
    int ends[2];
    if (pipe(ends) != 0) return false;
    bool ok = true;
    for (std::size_t done = 0; ok && done < size;) {
        const std::size_t piece = std::min(size - done, moduleMemoryPiece);
        const ssize_t written = write(ends[1], static_cast<const char*>(address) + done, piece);
        ok = written > 0 && read(ends[0], static_cast<char*>(out) + done, std::size_t(written)) == written;
        done += ok ? std::size_t(written) : 0;
    }
    close(ends[0]);
    close(ends[1]);
    return ok;
}

}  // namespace

bool readModuleMemory(const void* address, void* out, std::size_t size) {
    if (size == 0) return true;
    iovec local{out, size};
    iovec remote{const_cast<void*>(address), size};
    const ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (got >= 0 || (errno != ENOSYS && errno != EPERM)) return got == ssize_t(size);
    return readThroughPipe(address, out, size);
}

}  // namespace semhost
