// semhost built where libjack is not (the Windows build among them): the
// command is there, and says why it cannot play.
#include "host/semhost/failure.h"
#include "host/semhost/live/live.h"

namespace semhost {

int liveCommand(const Arguments&, std::ostream&, std::ostream&) {
    throw Failure(
        "live: this semhost was built without JACK; build it natively where libjack is installed "
        "(Debian's libjack-jackd2-dev)");
}

}  // namespace semhost
