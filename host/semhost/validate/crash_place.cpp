#include "host/semhost/validate/crash_place.h"

#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "host/binding/module_file.h"
#include "host/semhost/symbolizer.h"
#include "host/text/demangle.h"
#include "host/text/path_names.h"

namespace semhost::validate {

namespace {

std::string lookUp(const std::string& path, const std::string& place) {
    const size_t plus = place.rfind("+0x");
    if (plus == std::string::npos || place.compare(0, plus, path, fileNameStart(path), std::string::npos) != 0)
        return std::string();
    char* end = nullptr;
    const unsigned long long offset = std::strtoull(place.c_str() + plus + 3, &end, 16);
    if (!end || *end) return std::string();
    const std::vector<uint8_t> bytes = readModuleBytes(path);
    ModuleFile file = parseModuleFile(bytes);
    if (!file.read) return std::string();
    SourcePlace source;
    symbolize(path, file.imageBase + offset, source);
    if (source.function.empty()) source.function = file.functionAt(offset);
    // Without a symbolizer (on Windows, or none on PATH) the line table
    // alone still tells the line.
    file.debug.bytes = &bytes;
    if (source.line == 0 && !dwarfLineAt(file.debug, file.imageBase + offset, source.file, source.line))
        source.line = 0;
    if (source.function.empty()) return std::string();
    std::string text = " in " + demangled(source.function);
    if (source.line) text += " (" + source.file + ":" + std::to_string(source.line) + ")";
    return text;
}

}  // namespace

std::string sourceOfCrash(const std::string& path, const std::string& place) {
    // A module that crashes in one place crashes there in check after check
    // and run after run: the symbolizer is asked once.
    static std::map<std::pair<std::string, std::string>, std::string> known;
    const auto key = std::make_pair(path, place);
    const auto found = known.find(key);
    if (found != known.end()) return found->second;
    return known[key] = lookUp(path, place);
}

}  // namespace semhost::validate
