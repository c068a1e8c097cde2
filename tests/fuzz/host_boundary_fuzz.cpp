// The module as a hostile but well-formed host drives it: an input is a program
// of host calls on up to four live instances, and every answer and every
// request the module makes is checked against a model of what it must do.
//
// Program: a sequence of operations, each one opcode byte followed by its
// arguments (little-endian; an input that runs out reads zeros and ends).
// Bits 0-3 of the opcode choose the operation, bits 4-5 the instance slot.
//
//   0 create      mode u8; bit 0 set: index 0 kind 1, else index i32, kind i32
//                 from the input; bit 1: no host callback. A live slot is
//                 closed first.
//   1 properties  index i32 (getModuleProperties), poison u8
//   2 describe    index (see readPinIndex), poison u8 (dispatch 6)
//   3 open        pin count (see readPinCount)
//   4 process     the entry now in binding->processingEntry
//   5 midi        clock u32, word u32, secondValue i32
//   6 pin status  status i32, pin index
//   7 run routine eventRunRoutine with binding->processingEntry, the only
//                 routine a host can know of
//   8 other event type i32 (0, 2 and 21 become 1), value, secondValue, pointer
//   9 dispatch    code u32 (0 opens, 6 describes, 1 becomes 8), index i32,
//                 value i32, pointer i32, float bits u32
//  10 setting     pin u8 (2 + n % 3), choice u8 (index into that pin's list);
//                 the variable comes from the pin's description
//  11 close
//  12 clock       u32: what the host answers to getClock from then on
//  13 program     channel u8, program u8: a program change, clock 0
//  14 raw setting pin u8 (2 + n % 3), value i16: any 16-bit value, in a list
//                 or not, written as a careless host writes it
//  15             as 5
//
// Pin counts the host answers are capped at maxPinCount so that a table never
// costs more than a few kilobytes; negative counts pass as they are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/module_abi.h"

namespace {

#define CHECK(condition)                    \
    do {                                    \
        if (!(condition)) __builtin_trap(); \
    } while (0)

constexpr int slotCount = 4;
constexpr int32_t maxPinCount = 1000;
constexpr int describedPins = 5;
constexpr int maxRequests = 32;  // a status change makes 17, nothing makes more

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return position_ >= size_; }
    uint8_t u8() { return position_ < size_ ? data_[position_++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
        return v;
    }
    int32_t i32() { return static_cast<int32_t>(u32()); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// Mostly the indexes that matter (-2 to 8), sometimes any 32-bit number.
int32_t readPinIndex(Input& in) {
    const uint8_t selector = in.u8();
    if (selector < 0xF0) return static_cast<int32_t>(selector % 11) - 2;
    return in.i32();
}

int32_t readPinCount(Input& in) {
    const uint8_t selector = in.u8();
    if (selector < 0xC0) return static_cast<int32_t>(selector % 9);  // 0 to 8
    const int32_t raw = in.i32();
    if (raw < 0) return raw;
    return raw % (maxPinCount + 1);
}

struct Request {
    ModuleBinding* binding;
    int32_t code, index, value;
    intptr_t pointer;
    float floatValue;
};

bool carriesOnlyCode(const Request& r, int32_t code) {
    return r.code == code && r.index == 0 && r.value == 0 && r.pointer == 0 && r.floatValue == 0.0f;
}

struct Slot {
    ModuleBinding* binding = nullptr;
    ModuleBinding original;  // the record as makeModule handed it over
    bool hasCallback = false;
    bool opened = false;
    bool routineInstalled = false;
    int32_t tableCount = 0;
    uint32_t clock = 0;
    int16_t channel = 0, programIn = 0, programOut = 0;
    int16_t lastProgram[16] = {};

    bool pinSetUp(int32_t index) const {
        const int32_t setUp = tableCount < describedPins ? tableCount : describedPins;
        return opened && index >= 0 && index < setUp;
    }
};

// The host's side of the call in progress. A request from anywhere else, or
// for another record, is a fault.
struct Host {
    Slot* expected = nullptr;
    int32_t pinCountAnswer = 0;
    Request requests[maxRequests];
    int count = 0;
} host;

Slot slots[slotCount];

int32_t MODULE_CDECL hostCallback(ModuleBinding* binding, int32_t code, int32_t index, int32_t value, intptr_t pointer,
                                  float floatValue) {
    CHECK(host.expected != nullptr);
    CHECK(binding == host.expected->binding);
    CHECK(binding->hostHandle == reinterpret_cast<intptr_t>(host.expected));
    CHECK(host.count < maxRequests);
    host.requests[host.count++] = {binding, code, index, value, pointer, floatValue};
    switch (code) {
    case requestGetPinCount: return host.pinCountAnswer;
    case requestGetClock: return static_cast<int32_t>(host.expected->clock);
    default: return 0;
    }
}

void begin(Slot& slot) {
    host.expected = &slot;
    host.count = 0;
}

void end() { host.expected = nullptr; }

// What the module sent must be exactly this, for a module with a host.
void expectSend(const Slot& slot, int at, uint32_t clock, uint32_t word) {
    if (!slot.hasCallback) return;
    CHECK(at < host.count);
    const Request& r = host.requests[at];
    CHECK(r.code == requestSendMidi);
    CHECK(r.index == 1);
    CHECK(static_cast<uint32_t>(r.value) == word);
    CHECK(r.pointer == static_cast<intptr_t>(clock));
    CHECK(r.floatValue == 0.0f);
}

void expectCount(const Slot& slot, int n) { CHECK(host.count == (slot.hasCallback ? n : 0)); }

bool matches(const Slot& slot, uint32_t channel, int32_t program) {
    return (slot.channel == -1 || slot.channel == static_cast<int32_t>(channel)) &&
           (slot.programIn == -1 || slot.programIn == program);
}

// A settings value of any 16 bits takes part as the signed number it is: the
// outgoing word is the 32-bit sum kind + channel + 256 * first + 65536 * second,
// so a replacement outside 0 to 255 spills into (or borrows from) the bytes
// above it.
uint32_t expectedWord(Slot& slot, uint32_t word) {
    if ((word & 0xF0) == 0xF0) return word;
    const uint32_t kind = word & 0xF0, channel = word & 0x0F;
    uint32_t first = (word >> 8) & 0xFF;
    const uint32_t second = (word >> 16) & 0xFF;
    if (kind == 0xC0) {
        slot.lastProgram[channel] = static_cast<int16_t>(first);
        if (matches(slot, channel, static_cast<int32_t>(first))) first = static_cast<uint32_t>(slot.programOut);
    }
    return kind + channel + (first << 8) + (second << 16);
}

// The record never changes after creation except for its processing entry.
void checkRecord(const Slot& slot) {
    const ModuleBinding& now = *slot.binding;
    const ModuleBinding& was = slot.original;
    CHECK(now.magic == moduleBindingMagic && now.version == moduleBindingVersion);
    CHECK(now.hostHandle == was.hostHandle && now.moduleObject == was.moduleObject);
    CHECK(now.reserved16 == 0 && now.dispatcherEntry == was.dispatcherEntry && now.eventEntry == was.eventEntry);
    for (int32_t word : now.reserved32) CHECK(word == 0);
    CHECK(now.processingEntry != nullptr);
    CHECK((now.processingEntry == was.processingEntry) == !slot.routineInstalled);
}

// ---------------------------------------------------------------- choice lists

struct ChoiceValues {
    std::vector<int16_t> values;
    std::vector<char> text;
};
ChoiceValues choices[3];  // pins 2, 3, 4: parsed once per process, then compared

void learnChoiceList(int pin, const char* list) {
    ChoiceValues& known = choices[pin - 2];
    const size_t length = std::strlen(list);
    if (!known.text.empty()) {
        CHECK(known.text.size() == length + 1 && std::memcmp(known.text.data(), list, length + 1) == 0);
        return;
    }
    known.text.assign(list, list + length + 1);
    for (const char* p = list; *p;) {
        const char* equals = std::strchr(p, '=');
        CHECK(equals != nullptr);
        char* after = nullptr;
        const long value = std::strtol(equals + 1, &after, 10);
        CHECK(after != equals + 1 && (*after == ',' || *after == '\0'));
        CHECK(value >= -2 && value <= 127);
        known.values.push_back(static_cast<int16_t>(value));
        p = *after ? after + 1 : after;
    }
    CHECK(!known.values.empty());
}

// ---------------------------------------------------------------- operations

void closeSlot(Slot& slot) {
    begin(slot);
    const int32_t answer = slot.binding->dispatcherEntry(slot.binding, dispatchClose, 0, 0, 0, 0.0f);
    CHECK(answer == 1);
    CHECK(host.count == 0);
    end();
    slot = Slot{};
}

void create(Slot& slot, Input& in) {
    const uint8_t mode = in.u8();
    int32_t index = 0, kind = moduleKindInstance;
    if (!(mode & 1)) {
        index = in.i32();
        kind = in.i32();
    }
    const bool withCallback = !(mode & 2);
    if (slot.binding) closeSlot(slot);
    host.expected = nullptr;  // makeModule makes no request
    ModuleBinding* binding =
        makeModule(index, kind, withCallback ? &hostCallback : nullptr, reinterpret_cast<intptr_t>(&slot));
    if (index != 0 || kind != moduleKindInstance) {
        CHECK(binding == nullptr);
        return;
    }
    CHECK(binding != nullptr);
    slot.binding = binding;
    slot.original = *binding;
    slot.hasCallback = withCallback;
    CHECK(binding->hostHandle == reinterpret_cast<intptr_t>(&slot));
    CHECK(binding->moduleObject != nullptr);
    checkRecord(slot);
}

void properties(Input& in) {
    const int32_t index = in.i32();
    ModuleProperties record;
    std::memset(&record, in.u8(), sizeof record);
    const ModuleProperties before = record;
    const int32_t answer = getModuleProperties(index, &record);
    CHECK(record.interfaceVersion == moduleInterfaceVersion);
    CHECK(record.hostWord12 == before.hostWord12 && record.hostWord16 == before.hostWord16);
    if (index != 0) {
        CHECK(answer == 0);
        CHECK(record.name == before.name && record.identifier == before.identifier &&
              record.aboutText == before.aboutText);
        return;
    }
    CHECK(answer == 1);
    static const char* texts[3];
    const char* now[3] = {record.name, record.identifier, record.aboutText};
    for (int i = 0; i < 3; ++i) {
        CHECK(now[i] != nullptr && now[i][0] != '\0');
        if (!texts[i]) texts[i] = now[i];
        CHECK(texts[i] == now[i]);  // static texts, the same every call
    }
}

// Describes pin index into a record first filled with poison; answers the
// variable of a settings pin.
int16_t* describe(Slot& slot, int32_t index, uint8_t poison) {
    PinProperties record;
    std::memset(&record, poison, sizeof record);
    const PinProperties before = record;
    begin(slot);
    const int32_t answer = slot.binding->dispatcherEntry(slot.binding, dispatchGetPinProperties, index, 0,
                                                         reinterpret_cast<intptr_t>(&record), 0.0f);
    CHECK(host.count == 0);
    end();
    CHECK(answer == 0 || answer == 1);
    CHECK(record.flags == before.flags && record.reserved == before.reserved);
    const bool known = index >= 0 && index < describedPins;
    CHECK(answer == (known ? 1 : 0));
    if (!known) {
        CHECK(std::memcmp(&record, &before, sizeof record) == 0);
        return nullptr;
    }
    CHECK(record.name != nullptr && record.name != before.name && record.name[0] != '\0');
    if (index < 2) {
        CHECK(record.direction == (index == 0 ? pinDirectionInput : pinDirectionOutput));
        CHECK(record.dataType == pinDataMidi);
        CHECK(record.variable == before.variable && record.choiceList == before.choiceList &&
              record.defaultText == before.defaultText);
        return nullptr;
    }
    CHECK(record.direction == pinDirectionInput && record.dataType == pinDataEnumValue);
    CHECK(record.variable != nullptr && record.variable != before.variable);
    CHECK(record.defaultText != nullptr && record.defaultText != before.defaultText);
    CHECK(record.choiceList != nullptr && record.choiceList != before.choiceList);
    learnChoiceList(index, record.choiceList);
    return static_cast<int16_t*>(record.variable);
}

void open(Slot& slot, int32_t count) {
    host.pinCountAnswer = count;
    begin(slot);
    const int32_t answer = slot.binding->dispatcherEntry(slot.binding, dispatchOpen, 0, 0, 0, 0.0f);
    CHECK(answer == 0);
    const bool announces = !slot.routineInstalled;
    slot.opened = true;
    slot.routineInstalled = true;
    slot.tableCount = slot.hasCallback && count > 0 ? count : 0;
    expectCount(slot, announces ? 2 : 1);
    if (slot.hasCallback) {
        CHECK(carriesOnlyCode(host.requests[0], requestGetPinCount));
        if (announces) CHECK(carriesOnlyCode(host.requests[1], requestProcessRoutineChanged));
    }
    end();
}

void runProcessing(Slot& slot, bool asEvent) {
    begin(slot);
    if (asEvent) {
        const ModuleEvent event{0, eventRunRoutine, 0, 0, reinterpret_cast<intptr_t>(slot.binding->processingEntry)};
        slot.binding->eventEntry(slot.binding->moduleObject, &event);
    } else {
        slot.binding->processingEntry(slot.binding->moduleObject);
    }
    expectCount(slot, slot.routineInstalled ? 1 : 0);
    if (slot.routineInstalled && slot.hasCallback) CHECK(carriesOnlyCode(host.requests[0], requestIdleNotice));
    end();
}

void midi(Slot& slot, uint32_t clock, uint32_t word, int32_t second) {
    const uint32_t expected = expectedWord(slot, word);
    begin(slot);
    const ModuleEvent event{clock, eventMidi, static_cast<int32_t>(word), second, 0};
    slot.binding->eventEntry(slot.binding->moduleObject, &event);
    if (slot.pinSetUp(1)) {
        expectCount(slot, 1);
        expectSend(slot, 0, clock, expected);
    } else {
        CHECK(host.count == 0);
    }
    end();
}

void pinStatus(Slot& slot, int32_t status, int32_t index) {
    begin(slot);
    const ModuleEvent event{0xDEADBEEF, eventPinStatus, status, 0x7FFF0000, static_cast<intptr_t>(index)};
    slot.binding->eventEntry(slot.binding->moduleObject, &event);
    if (!slot.pinSetUp(index)) {
        CHECK(host.count == 0);
        end();
        return;
    }
    const bool resends = index >= 2 && index <= 4;
    expectCount(slot, resends ? 17 : 1);
    if (slot.hasCallback) {
        CHECK(carriesOnlyCode(host.requests[0], requestGetClock));
        if (resends) {
            for (uint32_t channel = 0; channel < 16; ++channel) {
                const int32_t last = slot.lastProgram[channel];
                const int32_t program = matches(slot, channel, last) ? slot.programOut : last;
                expectSend(slot, 1 + static_cast<int>(channel), slot.clock,
                           0xC0u + channel + (static_cast<uint32_t>(program) << 8));
            }
        }
    }
    end();
}

void otherEvent(Slot& slot, Input& in) {
    int32_t type = in.i32();
    if (type == eventPinStatus || type == eventMidi || type == eventRunRoutine) type = 1;
    const int32_t value = in.i32(), second = in.i32(), pointer = in.i32();
    begin(slot);
    const ModuleEvent event{in.u32(), type, value, second, static_cast<intptr_t>(pointer)};
    slot.binding->eventEntry(slot.binding->moduleObject, &event);
    CHECK(host.count == 0);
    end();
}

void otherDispatch(Slot& slot, Input& in) {
    uint32_t code = in.u32();
    const int32_t index = in.i32(), value = in.i32(), pointer = in.i32();
    const uint32_t floatBits = in.u32();
    if (code == dispatchOpen) return open(slot, readPinCount(in));
    if (code == dispatchGetPinProperties) {
        describe(slot, index, static_cast<uint8_t>(value));
        return;
    }
    if (code == dispatchClose) code = dispatchCode8;
    float floatValue;
    std::memcpy(&floatValue, &floatBits, sizeof floatValue);
    begin(slot);
    const int32_t answer = slot.binding->dispatcherEntry(slot.binding, static_cast<int32_t>(code), index, value,
                                                         static_cast<intptr_t>(pointer), floatValue);
    CHECK(answer == 0);
    CHECK(host.count == 0);
    end();
}

void storeSetting(Slot& slot, int32_t pin, int16_t* variable, int16_t value) {
    *variable = value;  // the host writes the setting, then (if it likes) tells the module
    (pin == 2 ? slot.channel : pin == 3 ? slot.programIn : slot.programOut) = value;
}

void writeSetting(Slot& slot, Input& in) {
    const int32_t pin = 2 + in.u8() % 3;
    const uint8_t choice = in.u8();
    int16_t* variable = describe(slot, pin, 0xA5);
    CHECK(variable != nullptr);
    const std::vector<int16_t>& values = choices[pin - 2].values;
    storeSetting(slot, pin, variable, values[choice % values.size()]);
}

void writeRawSetting(Slot& slot, Input& in) {
    const int32_t pin = 2 + in.u8() % 3;
    const uint16_t low = in.u8();
    const int16_t value = static_cast<int16_t>(low | static_cast<uint16_t>(in.u8()) << 8);
    int16_t* variable = describe(slot, pin, 0x5A);
    CHECK(variable != nullptr);
    storeSetting(slot, pin, variable, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (Slot& slot : slots) slot = Slot{};  // nothing carries over from the previous input
    Input in(data, size);
    while (!in.done()) {
        const uint8_t opcode = in.u8();
        Slot& slot = slots[(opcode >> 4) & 3];
        const int operation = opcode & 0x0F;
        if (operation == 0) {
            create(slot, in);
            continue;
        }
        if (operation == 1) {
            properties(in);
            continue;
        }
        if (operation == 12) {
            slot.clock = in.u32();
            continue;
        }
        if (!slot.binding) continue;  // nothing to call on
        switch (operation) {
        case 2: {
            const int32_t index = readPinIndex(in);
            describe(slot, index, in.u8());
            break;
        }
        case 3: open(slot, readPinCount(in)); break;
        case 4: runProcessing(slot, false); break;
        case 6: {
            const int32_t status = in.i32();
            pinStatus(slot, status, readPinIndex(in));
            break;
        }
        case 7: runProcessing(slot, true); break;
        case 8: otherEvent(slot, in); break;
        case 9: otherDispatch(slot, in); break;
        case 10: writeSetting(slot, in); break;
        case 11: closeSlot(slot); break;
        case 13: {
            const uint32_t channel = in.u8() & 0x0F, program = in.u8();
            midi(slot, 0, 0xC0u + channel + (program << 8), 0);
            break;
        }
        case 14: writeRawSetting(slot, in); break;
        default: {
            const uint32_t clock = in.u32(), word = in.u32();
            midi(slot, clock, word, in.i32());
            break;
        }
        }
        if (slot.binding) checkRecord(slot);
    }
    for (Slot& slot : slots)
        if (slot.binding) closeSlot(slot);
    return 0;
}
