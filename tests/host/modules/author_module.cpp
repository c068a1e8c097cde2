// A module as a new author writes it on the framework, in builds that each
// make one of an author's mistakes, for validate's reasons about them
// (cli/validate): AUTHOR_MISTAKE names the build's mistake.
#include <cstdint>
#include <new>

#include "framework/module_base.h"
#include "framework/module_library.h"

#define AUTHOR_NONE 0
#define AUTHOR_CRASH 1              // writes through a null pointer in its MIDI handler, at a known line
#define AUTHOR_OPEN_WITHOUT_BASE 2  // its open() does not call ModuleBase::open()

#ifndef AUTHOR_MISTAKE
#define AUTHOR_MISTAKE AUTHOR_NONE
#endif

namespace {

#ifdef AUTHOR_NEEDS_ABSENT
// In a library the loader will not find.
extern "C" int absentDependencyValue();
#endif

#if AUTHOR_MISTAKE == AUTHOR_CRASH
// Outside the class and never inlined, so that its name and line are the
// crash's own.
__attribute__((noinline)) void markMessage(uint32_t* seen, uint32_t message) {
    *seen = message;  // AUTHOR_CRASH_LINE
}
#endif

class Echo : public ModuleBase {
public:
    using ModuleBase::ModuleBase;

    bool getPinProperties(int32_t index, PinProperties* record) override {
        if (index < 0 || index > 1) return false;
        record->name = index == 0 ? "MIDI In" : "MIDI Out";
        record->direction = index == 0 ? pinDirectionInput : pinDirectionOutput;
        record->dataType = pinDataMidi;
        return true;
    }

#if AUTHOR_MISTAKE == AUTHOR_OPEN_WITHOUT_BASE
    void open() override { opened = true; }
    bool opened = false;
#endif

    void onMidiData(uint32_t clock, uint32_t message, uint16_t) override {
#if AUTHOR_MISTAKE == AUTHOR_CRASH
        markMessage(lastSeen, message);
#endif
        if (Pin* out = pinAt(1)) out->sendMidi(clock, message);
    }

    uint32_t* volatile lastSeen = nullptr;
};

}  // namespace

namespace module_library {

bool describe(ModuleProperties* properties) noexcept {
#ifdef AUTHOR_NEEDS_ABSENT
    if (absentDependencyValue() != 1) return false;
#endif
    properties->name = "Echo";
    properties->identifier = "semhost author test module";
    properties->aboutText = "a new author's module";
    return true;
}

ModuleBase* create(HostCallback hostCallback, intptr_t hostHandle) noexcept {
    return new (std::nothrow) Echo(hostCallback, hostHandle);
}

}  // namespace module_library
