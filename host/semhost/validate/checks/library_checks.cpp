// The library as a whole: the first load, its exports, the properties record,
// reloads.
#include "host/semhost/validate/checks.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host/binding/module_file.h"
#include "host/semhost/failure.h"
#include "host/semhost/validate/instruments/loader_faults.h"
#include "host/semhost/validate/support.h"
#include "host/text/demangle.h"

namespace semhost::validate {

namespace {

// The record with room behind it: the host may keep more there.
struct PropertiesBuffer {
    ModuleProperties record;
    int32_t hostTail[8];
};

PropertiesBuffer filledProperties() {
    PropertiesBuffer buffer;
    std::memset(&buffer, 0xA5, sizeof buffer);
    return buffer;
}

void checkHostWords(const PropertiesBuffer& buffer, Problems& problems) {
    const PropertiesBuffer untouched = filledProperties();
    if (buffer.record.hostWord12 != untouched.record.hostWord12) problems.add("the host's word at 12 was written");
    if (buffer.record.hostWord16 != untouched.record.hostWord16) problems.add("the host's word at 16 was written");
    if (std::memcmp(buffer.hostTail, untouched.hostTail, sizeof buffer.hostTail) != 0)
        problems.add("the host's words from 24 on were written");
}

bool identityTexts(Context& context, std::string texts[3]) {
    const Identity identity = readIdentity(context.library->getModuleProperties());
    texts[0] = identity.name.bytes;
    texts[1] = identity.identifier.bytes;
    texts[2] = identity.aboutText.bytes;
    return identity.answer == 1 && identity.name.isRead() && identity.identifier.isRead() &&
           identity.aboutText.isRead();
}

// Names every ELF shared object defines for its loader and its C runtime.
bool toolchainName(const std::string& name) {
    static const char* const names[] = {"_init",        "_fini",        "_edata",     "_end",
                                        "__bss_start",  "__dso_handle", "_DYNAMIC",   "_GLOBAL_OFFSET_TABLE_",
                                        "__data_start", "data_start",   "__TMC_END__"};
    return std::any_of(std::begin(names), std::end(names), [&](const char* known) { return name == known; });
}

// An instance of the standard library's templates ("std::__detail::
// __to_chars_10_impl<unsigned int>(...)"): its headers give them default
// visibility whatever the compiler is told, and every library built from
// them holds the same code under the same name.
bool sameInEveryLibrary(const std::string& name) {
    if (name.compare(0, 2, "_Z") != 0) return false;
    size_t at = 2;
    if (name.compare(at, 1, "Z") == 0) ++at;  // an entity local to a function: the function decides
    const bool typeInfo = name.compare(at, 2, "TI") == 0 || name.compare(at, 2, "TS") == 0;
    if (typeInfo || name.compare(at, 2, "TV") == 0 || name.compare(at, 2, "GV") == 0) at += 2;
    // The type information of a type no library owns (a function's type, a
    // pointer, a number), which the compiler emits wherever it is needed (as
    // a sanitizer's function checks do): only a class's is the library's own.
    if (typeInfo && at < name.size() && !std::isdigit(static_cast<unsigned char>(name[at])) && name[at] != 'N' &&
        name[at] != 'Z')
        return true;
    if (name.compare(at, 1, "Z") == 0) ++at;  // a guard variable of a local static
    if (name.compare(at, 1, "N") == 0) {
        ++at;
        while (at < name.size() && (name[at] == 'K' || name[at] == 'V' || name[at] == 'r')) ++at;
    }
    return name.compare(at, 2, "St") == 0 || name.compare(at, 11, "9__gnu_cxx") == 0;
}

// What the file exports beyond the two names, as a reader knows them.
std::vector<std::string> extraExports(const std::string& path) {
    const ModuleFile file = readModuleFile(path);
    std::vector<std::string> extra;
    for (const std::string& name : file.exports) {
        if (name == "getModuleProperties" || name == "makeModule" || toolchainName(name) || sameInEveryLibrary(name))
            continue;
        const std::string shown = demangled(name);
        if (std::find(extra.begin(), extra.end(), shown) == extra.end()) extra.push_back(shown);
    }
    for (unsigned ordinal : file.unnamedOrdinals) extra.push_back("ordinal " + std::to_string(ordinal) + " (no name)");
    return extra;
}

}  // namespace

std::string libraryLoads(Context& context) {
    std::string error;
    {
        const LoadFaultsCrash crashing;
        if (!context.load(error)) context.refusal = error.empty() ? "cannot load" : error;
    }
    // Left loaded, for the life of the process: unloading is a check of its
    // own. Kept where it can be reached, as a process that runs one check
    // after another (--in-process) holds what it keeps; never destroyed, so
    // nothing unloads it as the process ends.
    static auto* const keptLoaded = new std::vector<std::unique_ptr<Library>>();
    if (context.library) keptLoaded->push_back(std::move(context.library));
    return "";
}

std::string exportsByName(Context& context) {
    Problems problems;
    for (const char* name : {"getModuleProperties", "makeModule"})
        if (!context.library->symbol(name)) problems.add(std::string("no export ") + name);
    // Anything more is there for any other library to bind to: two modules
    // loaded together may each reach the other's functions and objects.
    const std::vector<std::string> extra = extraExports(context.path);
    if (!extra.empty()) {
        constexpr size_t shown = 8;
        std::string text = "exports " + std::to_string(extra.size()) + (extra.size() == 1 ? " name" : " names") +
                           " besides getModuleProperties and makeModule: ";
        for (size_t i = 0; i < extra.size() && i < shown; ++i) text += (i ? "; " : "") + extra[i];
        if (extra.size() > shown) text += "; and " + std::to_string(extra.size() - shown) + " more";
        problems.add(text);
    }
    return problems.text();
}

std::string exportsByOrdinal(Context& context) {
    Problems problems;
    const struct {
        unsigned ordinal;
        const char* name;
    } exports[] = {{1, "getModuleProperties"}, {2, "makeModule"}};
    for (const auto& expected : exports) {
        void* byOrdinal = context.library->ordinal(expected.ordinal);
        if (!byOrdinal)
            problems.add("no ordinal " + std::to_string(expected.ordinal));
        else if (byOrdinal != context.library->symbol(expected.name))
            problems.add("ordinal " + std::to_string(expected.ordinal) + " is not " + expected.name);
    }
    return problems.text();
}

std::string propertiesOfIndexZero(Context& context) {
    Problems problems;
    PropertiesBuffer first = filledProperties();
    const int32_t answer = callModule(context.library->getModuleProperties(), 0, &first.record);
    if (answer != 1) problems.add("answered " + std::to_string(answer) + ", not 1");
    if (first.record.interfaceVersion != moduleInterfaceVersion)
        problems.add("interfaceVersion is " + std::to_string(first.record.interfaceVersion) + ", not 2070");
    checkHostWords(first, problems);
    const struct {
        const char* field;
        const char* const ModuleProperties::*member;
    } texts[] = {{"name", &ModuleProperties::name},
                 {"identifier", &ModuleProperties::identifier},
                 {"aboutText", &ModuleProperties::aboutText}};
    PropertiesBuffer second = filledProperties();
    callModule(context.library->getModuleProperties(), 0, &second.record);
    for (const auto& text : texts) {
        const char* address = first.record.*text.member;
        const ModuleText value = readModuleText(address);
        if (!value.isRead()) problems.add(std::string(text.field) + " " + value.problem());
        if (second.record.*text.member != address)
            problems.add(std::string(text.field) + " has another address on the second call");
    }
    return problems.text();
}

std::string propertiesOfOtherIndexes(Context& context) {
    Problems problems;
    for (int32_t index : {1, 2, -1, 1000, INT32_MAX, INT32_MIN}) {
        const std::string where = "index " + std::to_string(index);
        PropertiesBuffer buffer = filledProperties();
        const int32_t answer = callModule(context.library->getModuleProperties(), index, &buffer.record);
        if (answer != 0) problems.add(where + " answered " + std::to_string(answer) + ", not 0");
        if (buffer.record.interfaceVersion != moduleInterfaceVersion)
            problems.add(where + ": interfaceVersion is " + std::to_string(buffer.record.interfaceVersion));
        const PropertiesBuffer untouched = filledProperties();
        if (std::memcmp(&buffer.record, &untouched.record, offsetof(ModuleProperties, interfaceVersion)) != 0 ||
            std::memcmp(buffer.hostTail, untouched.hostTail, sizeof buffer.hostTail) != 0)
            problems.add(where + " wrote more than interfaceVersion");
    }
    return problems.text();
}

std::string libraryUnloads(Context& context) {
    Problems problems;
    {
        OpenInstance instance;
        std::string problem;
        if (!instance.open(context, problem)) return problem;
        instance.instance->process();
        if (unmetNeed(context, Need::midiPins).empty())
            deliverJudged(*instance.instance, instance.pins, "the message before unloading", 5, 0x00403C90, 0,
                          problems);
        const int32_t closed = instance.close();
        if (closed != 1) problems.add("close answered " + std::to_string(closed));
    }
    const std::string fault = unloadWatched(context.library);
    if (!fault.empty()) problems.add(fault);
    std::string error;
    if (!context.load(error)) problems.add("it does not load again: " + error);
    return problems.text();
}

std::string libraryReloads(Context& context) {
    std::string before[3];
    if (!identityTexts(context, before)) return "index 0 gives no readable identity";
    const bool midi = unmetNeed(context, Need::midiPins).empty();
    for (int reload = 1; reload <= 5; ++reload) {
        const std::string where = "reload " + std::to_string(reload);
        const std::string fault = unloadWatched(context.library);
        if (!fault.empty()) return where + ": " + fault;
        std::string error;
        if (!context.load(error)) return where + ": " + error;
        std::string after[3];
        if (!identityTexts(context, after)) return where + ": index 0 gives no readable identity";
        if (!std::equal(before, before + 3, after)) return where + ": the identity changed";
        CheckHost host;
        const std::unique_ptr<Instance> instance = Instance::make(context.library->makeModule(), host);
        if (!instance) return where + ": makeModule(0, 1) answered null";
        Problems problems;
        checkRecord(*instance, problems);
        if (problems.any()) return where + ": " + problems.text();
        const std::vector<PinProperties> pins = instance->describePins();
        host.pinCount = static_cast<int32_t>(pins.size());
        host.clear();
        instance->open();
        checkOpenRequests(where, host, host.pinCount, problems);
        if (midi)
            deliverJudged(*instance, pins, where + ": " + numberedMessage(1, 1, 0x00407F90, 77), 77, 0x00407F90, 0,
                          problems);
        if (problems.any()) return problems.text();
        const int32_t closed = instance->close();
        if (closed != 1) return where + ": close answered " + std::to_string(closed);
    }
    return "";
}

}  // namespace semhost::validate
