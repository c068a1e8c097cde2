/* The least code that does the module's job through the same binary contract,
 * for the benchmarks to measure against: the same messages leave, remapped
 * alike, with nothing around the work but the contract itself. Plain C, with
 * no framework, no pin table and no virtual operation. */
#include "tests/bench/baseline_module.h"

#include <stdlib.h>
#include <string.h>

/* Settings pins give a variable, a default and a list; the lists need only be
 * texts that stay put, not the real ones. */
typedef struct PinRow {
    const char* name;
    int32_t direction;
    int32_t dataType;
    const char* defaultText;
    const char* choiceList;
} PinRow;

static const PinRow pinRows[] = {
    {"MIDI In", pinDirectionInput, pinDataMidi, 0, 0},
    {"MIDI Out", pinDirectionOutput, pinDataMidi, 0, 0},
    {"Channel", pinDirectionInput, pinDataEnumValue, "-1", "Any=-1"},
    {"Program In", pinDirectionInput, pinDataEnumValue, "0", "None=-2,Any=-1"},
    {"Program Out", pinDirectionInput, pinDataEnumValue, "0", "1=0"},
};

typedef struct Baseline {
    ModuleBinding binding;
    HostCallback host;
    int16_t settings[3];
    int16_t lastProgram[16];
} Baseline;

/* Open and close are rare: kept apart, they cost the frequent paths no saved
 * registers. */
__attribute__((noinline)) static int32_t openOrClose(Baseline* self, int32_t code) {
    if (code == dispatchOpen) {
        self->host(&self->binding, requestGetPinCount, 0, 0, 0, 0.0f);
        self->host(&self->binding, requestProcessRoutineChanged, 0, 0, 0, 0.0f);
        return 0;
    }
    if (code != dispatchClose) return 0;
    free(self);
    return 1;
}

static int32_t MODULE_CDECL dispatcher(ModuleBinding* record, int32_t code, int32_t index, int32_t value,
                                       intptr_t pointer, float floatValue) {
    (void)value;
    (void)floatValue;
    Baseline* self = (Baseline*)record->moduleObject;
    if (code != dispatchGetPinProperties) return openOrClose(self, code);
    if ((uint32_t)index >= 5) return 0;
    const PinRow* row = &pinRows[index];
    PinProperties* out = (PinProperties*)pointer;
    out->name = row->name;
    out->direction = row->direction;
    out->dataType = row->dataType;
    if (index >= 2) {
        out->variable = &self->settings[index - 2];
        out->defaultText = row->defaultText;
        out->choiceList = row->choiceList;
    }
    return 1;
}

static void MODULE_CDECL processing(void* object) {
    Baseline* self = (Baseline*)object;
    self->host(&self->binding, requestIdleNotice, 0, 0, 0, 0.0f);
}

/* The matching rule of the remapping: channel and program each exact or
 * "Any" (-1). */
static int32_t mapped(const Baseline* self, int32_t channel, int32_t program) {
    const int32_t channelSetting = self->settings[0], programSetting = self->settings[1];
    if ((channelSetting == channel || channelSetting == -1) && (programSetting == program || programSetting == -1))
        return self->settings[2];
    return program;
}

/* Rare beside notes: kept apart, it costs them no saved registers. */
__attribute__((noinline)) static void programChange(Baseline* self, uint32_t clock, uint32_t message) {
    const int32_t channel = message & 0x0F, program = (message >> 8) & 0xFF;
    self->lastProgram[channel] = (int16_t)program;
    const uint32_t out = (message & 0x00FF00FFu) + ((uint32_t)mapped(self, channel, program) << 8);
    self->host(&self->binding, requestSendMidi, 1, (int32_t)out, (intptr_t)clock, 0.0f);
}

__attribute__((noinline)) static void resend(Baseline* self, intptr_t pin) {
    const intptr_t clock = (uint32_t)self->host(&self->binding, requestGetClock, 0, 0, 0, 0.0f);
    if (pin < 2 || pin > 4) return;
    for (int32_t channel = 0; channel < 16; ++channel) {
        const uint32_t program = (uint32_t)mapped(self, channel, self->lastProgram[channel]);
        self->host(&self->binding, requestSendMidi, 1, (int32_t)(0xC0 + channel + (program << 8)), clock, 0.0f);
    }
}

/* The module's job and nothing around it: a system message leaves whole, a
 * program change remapped, every other message with its three bytes; a
 * status change of a settings pin resends every channel's mapped program. */
static void MODULE_CDECL event(void* object, const ModuleEvent* event) {
    Baseline* self = (Baseline*)object;
    if (event->type == eventMidi) {
        uint32_t message = (uint32_t)event->value;
        const uint32_t kind = message & 0xF0;
        if (kind == 0xC0) {
            programChange(self, event->clock, message);
            return;
        }
        if (kind != 0xF0) message &= 0x00FFFFFFu;
        self->host(&self->binding, requestSendMidi, 1, (int32_t)message, (intptr_t)event->clock, 0.0f);
        return;
    }
    if (event->type == eventPinStatus) resend(self, event->pointer);
}

ModuleBinding* MODULE_CDECL baselineMakeModule(int32_t index, int32_t kind, HostCallback hostCallback,
                                               intptr_t hostHandle) {
    if (index != 0 || kind != moduleKindInstance) return 0;
    /* Not calloc: glibc's calloc passes its thread cache by, malloc does not. */
    Baseline* self = (Baseline*)malloc(sizeof(Baseline));
    if (!self) return 0;
    memset(self, 0, sizeof *self);
    self->binding.magic = moduleBindingMagic;
    self->binding.version = moduleBindingVersion;
    self->binding.hostHandle = hostHandle;
    self->binding.moduleObject = self;
    self->binding.dispatcherEntry = &dispatcher;
    self->binding.processingEntry = &processing;
    self->binding.eventEntry = &event;
    self->host = hostCallback;
    return &self->binding;
}
