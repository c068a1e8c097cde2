/*
 * The binary contract between a module library and its host.
 *
 * Everything the host and a module library exchange is declared here: the
 * records, the codes, the three binding entries, the host's request routine
 * and the two exported functions. A host written in C needs nothing else.
 *
 * Every record is made of little-endian 32-bit words on the 32-bit target,
 * where the layout is asserted below. A 64-bit build (used for tests) widens
 * every address-holding field and pointer-sized argument to 64 bits and keeps
 * the field order.
 *
 * Every function crossing the boundary is cdecl: arguments are 32-bit words
 * (pointer-sized on 64-bit), pushed right to left, removed by the caller. A
 * boolean crosses as exactly 1 or 0.
 */
#ifndef MODULE_ABI_H
#define MODULE_ABI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define MODULE_CDECL __cdecl
#elif defined(__i386__)
#define MODULE_CDECL __attribute__((cdecl))
#else
#define MODULE_CDECL
#endif

/* On Windows the module-definition file names the exports and their ordinals. */
#if defined(_WIN32)
#define MODULE_EXPORT
#else
#define MODULE_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Constants
 * ------------------------------------------------------------------------- */

enum {
    /* ModuleProperties.interfaceVersion, written on every getModuleProperties call. */
    moduleInterfaceVersion = 2070,
    /* ModuleBinding.magic: the bytes "LPES" in memory order. */
    moduleBindingMagic = 0x5345504C,
    moduleBindingVersion = 1,
    /* makeModule's only accepted kind. */
    moduleKindInstance = 1
};

/* Requests a module makes through HostCallback. Arguments not named are 0,
 * floatValue is always 0.0. */
typedef enum HostRequest {
    /* Answer: the host's current 32-bit clock. */
    requestGetClock = 3,
    /* index: pin; value: MIDI message word; pointer: the message's clock as a
     * number. The message leaves on that pin at that clock. Answer ignored. */
    requestSendMidi = 4,
    /* During open, for a pinDataHostValue pin without a module variable.
     * index: pin. Answer: the pin's stored 32-bit word. */
    requestGetPinHostValue = 7,
    /* From the module's processing routine, every call. Answer ignored. */
    requestIdleNotice = 10,
    /* First request of open. Answer: signed count of the host's pins. */
    requestGetPinCount = 14,
    /* Just after ModuleBinding.processingEntry changed; the host calls the
     * entry now held there from then on. Answer ignored. */
    requestProcessRoutineChanged = 22
} HostRequest;

/* Codes of ModuleBinding.dispatcherEntry, compared as unsigned 32-bit numbers.
 * Any other code is ignored and answered with 0. */
typedef enum DispatchCode {
    /* Build the pin table; must precede every event. Answer 0. */
    dispatchOpen = 0,
    /* Last call: the module is destroyed, the binding record is dead once
     * this returns. Answer 1. */
    dispatchClose = 1,
    /* floatValue: samples per second. Answer 0. */
    dispatchSetSampleRate = 2,
    /* value: frames per block. Answer 0. */
    dispatchSetBlockSize = 3,
    /* index: pin; pointer: the host's PinProperties record, filled as far as
     * the module describes the pin and otherwise left as given. Answer 1 when
     * the module has that pin, else 0. */
    dispatchGetPinProperties = 6,
    /* Hooks without a meaning in this library. Answer 0. */
    dispatchCode8 = 8,
    dispatchCode12 = 12
} DispatchCode;

/* ModuleEvent.type, compared as a whole 32-bit value; others are ignored. */
typedef enum ModuleEventType {
    /* value: the pin's new status; pointer: the pin's index (a number). The
     * host writes the pin's new value into its variable before sending it. */
    eventPinStatus = 0,
    /* clock: stamps the answer; value: MIDI message word; low 16 bits of
     * secondValue are passed on. */
    eventMidi = 2,
    /* pointer: a ProcessingEntry, run once with the module object. */
    eventRunRoutine = 21
} ModuleEventType;

/* A pin status held only while the module is told of it. */
enum { pinStatusOneOff = 1 };

/* PinProperties.direction */
typedef enum PinDirection { pinDirectionInput = 0, pinDirectionOutput = 1 } PinDirection;

/* PinProperties.dataType, compared as unsigned. Types 1, 3 and above 6 have no
 * name and no storage of their own. */
typedef enum PinDataType {
    /* A list: the variable is a signed 16-bit value, the chosen entry's value
     * (the number after '=' in choiceList's "label=value"), not its position. */
    pinDataEnumValue = 0,
    pinDataMidi = 2,
    pinDataByteValue = 4,
    /* 32-bit word that the host supplies through requestGetPinHostValue. */
    pinDataHostValue = 5,
    pinDataIntValue = 6
} PinDataType;

/* PinProperties.flags: the host may hold more pins than the module describes;
 * the extra ones take the data type of the last description. Only the last
 * description's flag counts. */
enum { pinFlagAutoDuplicate = 8 };

/* ---------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------- */

/* Owned by the host and filled by getModuleProperties. The library never reads
 * it and never keeps its address. */
typedef struct ModuleProperties {
    const char* name;         /* display name; written only for an accepted index */
    const char* identifier;   /* unique identifier; likewise */
    const char* aboutText;    /* likewise */
    int32_t hostWord12;       /* the host's: never read or written */
    int32_t hostWord16;       /* the host's: never read or written */
    int32_t interfaceVersion; /* moduleInterfaceVersion, written on every call */
    /* The host may keep more from here on; the library never touches it. */
} ModuleProperties;

/* Owned by the host, passed to the event entry; read during the call only, never
 * written. The module reads these fields and nothing beyond them. */
typedef struct ModuleEvent {
    uint32_t clock;      /* eventMidi only: stamps the MIDI sent in answer */
    int32_t type;        /* ModuleEventType */
    int32_t value;       /* eventPinStatus: new status; eventMidi: message word */
    int32_t secondValue; /* eventMidi: low 16 bits passed on, the rest never read */
    intptr_t pointer;    /* eventPinStatus: pin index; eventRunRoutine: routine */
} ModuleEvent;

/* Owned by the host, filled by dispatchGetPinProperties. A field the module does
 * not describe keeps what the host put there. */
typedef struct PinProperties {
    void* variable;          /* the module's variable holding the pin's value, or null */
    int32_t direction;       /* PinDirection */
    int32_t dataType;        /* PinDataType */
    const char* name;        /* display name */
    const char* defaultText; /* the default, written as a value ("-1"), not a label */
    const char* choiceList;  /* pinDataEnumValue pins: "label=value,label=value,..." */
    int32_t flags;           /* pinFlagAutoDuplicate; no other bit has a meaning */
    int32_t reserved;        /* never written or read by the module */
} PinProperties;

typedef struct ModuleBinding ModuleBinding;

/* The host's request routine. binding: the calling module's record, the same
 * address makeModule returned; code: a HostRequest. Answers a 32-bit word.
 * Called only from inside the host's own calls into the module, on that
 * thread. */
typedef int32_t(MODULE_CDECL* HostCallback)(ModuleBinding* binding, int32_t code, int32_t index, int32_t value,
                                            intptr_t pointer, float floatValue);

/* binding: the record's own address. Answers per DispatchCode. */
typedef int32_t(MODULE_CDECL* DispatcherEntry)(ModuleBinding* binding, int32_t code, int32_t index, int32_t value,
                                               intptr_t pointer, float floatValue);

/* Called once per processing block with ModuleBinding.moduleObject. Being
 * cdecl, the host may pass further arguments; none is read. */
typedef void(MODULE_CDECL* ProcessingEntry)(void* moduleObject);

/* Called with ModuleBinding.moduleObject and one event record. */
typedef void(MODULE_CDECL* EventEntry)(void* moduleObject, const ModuleEvent* event);

/* Embedded in the module object: the host's only handle on an instance, valid
 * from makeModule until dispatchClose returns. After construction the module
 * writes only processingEntry. */
struct ModuleBinding {
    int32_t magic;                   /* moduleBindingMagic */
    int32_t version;                 /* moduleBindingVersion */
    intptr_t hostHandle;             /* makeModule's hostHandle, never read by the module */
    void* moduleObject;              /* first argument of processingEntry and eventEntry */
    int32_t reserved16;              /* 0 */
    DispatcherEntry dispatcherEntry; /* called with this record's address */
    ProcessingEntry processingEntry; /* current processing routine; changes are announced
                                        with requestProcessRoutineChanged */
    EventEntry eventEntry;
    int32_t reserved32[4]; /* 0 */
};

/* ---------------------------------------------------------------------------
 * Exports
 * ------------------------------------------------------------------------- */

/* Ordinal 1. Writes interfaceVersion first, on every call. For index 0 also
 * writes name, identifier and aboutText (static texts, valid while the library
 * is loaded, the same addresses on every call) and answers 1; any other index
 * answers 0 and leaves the rest of the record alone. */
typedef int32_t(MODULE_CDECL* GetModulePropertiesFunction)(int32_t index, ModuleProperties* properties);

/* Ordinal 2. Creates one instance for index 0 and kind 1 and answers the address
 * of its ModuleBinding; null for anything else or when memory runs out.
 * hostCallback may be null: every request then answers 0. Makes no request. */
typedef ModuleBinding*(MODULE_CDECL* MakeModuleFunction)(int32_t index, int32_t kind, HostCallback hostCallback,
                                                         intptr_t hostHandle);

MODULE_EXPORT int32_t MODULE_CDECL getModuleProperties(int32_t index, ModuleProperties* properties);
MODULE_EXPORT ModuleBinding* MODULE_CDECL makeModule(int32_t index, int32_t kind, HostCallback hostCallback,
                                                     intptr_t hostHandle);

/* ---------------------------------------------------------------------------
 * Layout of the 32-bit target
 * ------------------------------------------------------------------------- */

#ifdef __cplusplus
#define MODULE_ABI_ASSERT(condition, text) static_assert(condition, text)
#else
#define MODULE_ABI_ASSERT(condition, text) _Static_assert(condition, text)
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
MODULE_ABI_ASSERT(sizeof(ModuleProperties) == 24, "ModuleProperties size");
MODULE_ABI_ASSERT(offsetof(ModuleProperties, name) == 0, "ModuleProperties.name");
MODULE_ABI_ASSERT(offsetof(ModuleProperties, identifier) == 4, "ModuleProperties.identifier");
MODULE_ABI_ASSERT(offsetof(ModuleProperties, aboutText) == 8, "ModuleProperties.aboutText");
MODULE_ABI_ASSERT(offsetof(ModuleProperties, hostWord12) == 12, "ModuleProperties.hostWord12");
MODULE_ABI_ASSERT(offsetof(ModuleProperties, hostWord16) == 16, "ModuleProperties.hostWord16");
MODULE_ABI_ASSERT(offsetof(ModuleProperties, interfaceVersion) == 20, "ModuleProperties.interfaceVersion");

MODULE_ABI_ASSERT(sizeof(ModuleEvent) == 20, "ModuleEvent size");
MODULE_ABI_ASSERT(offsetof(ModuleEvent, clock) == 0, "ModuleEvent.clock");
MODULE_ABI_ASSERT(offsetof(ModuleEvent, type) == 4, "ModuleEvent.type");
MODULE_ABI_ASSERT(offsetof(ModuleEvent, value) == 8, "ModuleEvent.value");
MODULE_ABI_ASSERT(offsetof(ModuleEvent, secondValue) == 12, "ModuleEvent.secondValue");
MODULE_ABI_ASSERT(offsetof(ModuleEvent, pointer) == 16, "ModuleEvent.pointer");

MODULE_ABI_ASSERT(sizeof(PinProperties) == 32, "PinProperties size");
MODULE_ABI_ASSERT(offsetof(PinProperties, variable) == 0, "PinProperties.variable");
MODULE_ABI_ASSERT(offsetof(PinProperties, direction) == 4, "PinProperties.direction");
MODULE_ABI_ASSERT(offsetof(PinProperties, dataType) == 8, "PinProperties.dataType");
MODULE_ABI_ASSERT(offsetof(PinProperties, name) == 12, "PinProperties.name");
MODULE_ABI_ASSERT(offsetof(PinProperties, defaultText) == 16, "PinProperties.defaultText");
MODULE_ABI_ASSERT(offsetof(PinProperties, choiceList) == 20, "PinProperties.choiceList");
MODULE_ABI_ASSERT(offsetof(PinProperties, flags) == 24, "PinProperties.flags");
MODULE_ABI_ASSERT(offsetof(PinProperties, reserved) == 28, "PinProperties.reserved");

MODULE_ABI_ASSERT(sizeof(ModuleBinding) == 48, "ModuleBinding size");
MODULE_ABI_ASSERT(offsetof(ModuleBinding, magic) == 0, "ModuleBinding.magic");
MODULE_ABI_ASSERT(offsetof(ModuleBinding, version) == 4, "ModuleBinding.version");
MODULE_ABI_ASSERT(offsetof(ModuleBinding, hostHandle) == 8, "ModuleBinding.hostHandle");
MODULE_ABI_ASSERT(offsetof(ModuleBinding, moduleObject) == 12, "ModuleBinding.moduleObject");
MODULE_ABI_ASSERT(offsetof(ModuleBinding, reserved16) == 16, "ModuleBinding.reserved16");
MODULE_ABI_ASSERT(offsetof(ModuleBinding, dispatcherEntry) == 20, "ModuleBinding.dispatcherEntry");
MODULE_ABI_ASSERT(offsetof(ModuleBinding, processingEntry) == 24, "ModuleBinding.processingEntry");
MODULE_ABI_ASSERT(offsetof(ModuleBinding, eventEntry) == 28, "ModuleBinding.eventEntry");
MODULE_ABI_ASSERT(offsetof(ModuleBinding, reserved32) == 32, "ModuleBinding.reserved32");
#endif

#ifdef __cplusplus
}
#endif

#endif /* MODULE_ABI_H */
