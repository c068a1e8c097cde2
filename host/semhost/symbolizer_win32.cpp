#include "host/semhost/symbolizer.h"

namespace semhost {

// Windows has no symbolizer of its own to run, and Wine cannot hand a Unix
// one's output back: a crash is then placed by the symbol table and the
// line table alone.
bool symbolize(const std::string&, uint64_t, SourcePlace&) { return false; }

}  // namespace semhost
