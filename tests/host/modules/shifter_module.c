/* A correct module written without the framework and unlike Tavrel in every
 * way the contract leaves open: four pins with the MIDI output last, two list
 * settings of its own, one default written "05", note numbers shifted, and
 * the binding record the first member of its object, so that moduleObject is
 * the record's own address. validate must pass it whole.
 *
 * Built once more per fault class with SHIFTER_FAULT set to one of the names
 * below: each variant breaks exactly one rule of the contract and must fail
 * the check that names that rule. Built again with SHIFTER_STYLE set to one
 * of the STYLE_ names: each keeps the contract in a way a validator may
 * mistake for a fault, and must pass. */
#if !defined(_WIN32) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE /* dladdr and RTLD_NODELETE, for the thread variant */
#endif
#include <stdlib.h>
#include <string.h>

#include "framework/module_abi.h"

#define FAULT_NONE 0
#define FAULT_SEND_UNHELD 1       /* sends on the pin after the last one the host holds */
#define FAULT_SEND_INPUT 2        /* answers a note on its input pin */
#define FAULT_HIGH_BITS 3         /* sends words with bit 24 set */
#define FAULT_SEND_LATER 4        /* keeps the messages and sends them from the processing routine */
#define FAULT_X87 5               /* open leaves the x87 control word at single precision */
#define FAULT_MXCSR 6             /* a MIDI event leaves flush-to-zero set in MXCSR */
#define FAULT_DIRECTION 7         /* a MIDI event returns with the direction flag set */
#define FAULT_THREAD 8            /* makeModule starts a thread of its own */
#define FAULT_ZERO_WORDS 9        /* getClock carries the pin in its index */
#define FAULT_EARLY_NOTICE 10     /* announces the new routine before it writes processingEntry */
#define FAULT_IGNORE_RUN 11       /* ignores run-routine events */
#define FAULT_EARLY_ROUTINE 12    /* installs its processing routine in makeModule */
#define FAULT_WRITE_EVENT 13      /* marks each MIDI event it has seen in the host's record */
#define FAULT_READ_BEYOND 14      /* reads the word after the event record */
#define FAULT_UNLOAD 15           /* faults while the library unloads */
#define FAULT_RACY_LIST 16        /* builds a shared choice list on first use, unguarded */
#define FAULT_SHARED_SETTING 17   /* keeps the shift in state every instance shares */
#define FAULT_LEAK 18             /* leaks the table it builds at open */
#define FAULT_LEAK_REFUSED 19     /* allocates its object before it refuses a creation */
#define FAULT_DOUBLE_FREE 20      /* frees its table twice at close */
#define FAULT_ALLOC_EVENT 21      /* allocates and frees a buffer in every MIDI event */
#define FAULT_SLEEP_EVENT 22      /* waits a millisecond in every MIDI event */
#define FAULT_ALIGNED_STACK 23    /* stores SSE words into its frame as if the stack were 16-byte aligned */
#define FAULT_CLOBBER_REGISTER 24 /* returns from its event entry with ebx (rbx) changed */
#define FAULT_X87_STACK 25        /* its processing routine leaves a value on the x87 register stack */
#define FAULT_OVERLAP_VARIABLE 26 /* the range's variable is the high byte of the shift's */
#define FAULT_WRITE_RESERVED 27   /* open writes a reserved word of the binding record */

#define STYLE_PLAIN 0
#define STYLE_FLOAT_MATH 1  /* arithmetic in every MIDI event that sets the status flags of MXCSR and the x87 */
#define STYLE_OWN_TIMER 2   /* a timer thread per open instance, asking the host nothing, ended at close */
#define STYLE_SEND_ALWAYS 3 /* sends on its output pin whatever the host's count */

#ifndef SHIFTER_STYLE
#define SHIFTER_STYLE STYLE_PLAIN
#endif

#ifndef SHIFTER_FAULT
#define SHIFTER_FAULT FAULT_NONE
#endif

#if SHIFTER_FAULT == FAULT_THREAD
#ifdef _WIN32
#include <windows.h>
static DWORD WINAPI waitForever(void* unused) {
    (void)unused;
    for (;;) Sleep(1000);
    return 0;
}
static void startThread(void) { CloseHandle(CreateThread(NULL, 0, waitForever, NULL, 0, NULL)); }
#else
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>
static void* waitForever(void* unused) {
    (void)unused;
    for (;;) sleep(1);
    return NULL;
}
static void startThread(void) {
    /* Kept loaded, as a module whose thread outlives its instances must be:
     * its code unmapped under a sleeping thread would crash the process
     * whenever the thread woke, not where the fault is. */
    Dl_info self;
    if (dladdr((void*)startThread, &self)) dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    pthread_t thread;
    if (pthread_create(&thread, NULL, waitForever, NULL) == 0) pthread_detach(thread);
}
#endif
#endif

#if SHIFTER_STYLE == STYLE_OWN_TIMER
/* A timer of the instance's own: it ticks every millisecond from open until
 * close, which ends it and waits for it, and asks the host nothing. */
#ifdef _WIN32
#include <windows.h>
typedef struct Timer {
    HANDLE thread, stop;
    volatile long ticks;
} Timer;
static DWORD WINAPI tick(void* timer) {
    Timer* self = (Timer*)timer;
    while (WaitForSingleObject(self->stop, 1) == WAIT_TIMEOUT) InterlockedIncrement(&self->ticks);
    return 0;
}
static void startTimer(Timer* timer) {
    if (timer->thread) return;
    timer->stop = CreateEventW(NULL, TRUE, FALSE, NULL);
    timer->thread = CreateThread(NULL, 0, tick, timer, 0, NULL);
}
static void stopTimer(Timer* timer) {
    if (!timer->thread) return;
    SetEvent(timer->stop);
    WaitForSingleObject(timer->thread, INFINITE);
    CloseHandle(timer->thread);
    CloseHandle(timer->stop);
}
#else
#include <pthread.h>
#include <time.h>
typedef struct Timer {
    pthread_t thread;
    int running;
    volatile int stop;
    volatile long ticks;
} Timer;
static void* tick(void* timer) {
    Timer* self = (Timer*)timer;
    const struct timespec pause = {0, 1000000};
    while (!__atomic_load_n(&self->stop, __ATOMIC_ACQUIRE)) {
        nanosleep(&pause, NULL);
        __atomic_add_fetch(&self->ticks, 1, __ATOMIC_RELAXED);
    }
    return NULL;
}
static void startTimer(Timer* timer) {
    if (timer->running) return;
    timer->running = pthread_create(&timer->thread, NULL, tick, timer) == 0;
}
static void stopTimer(Timer* timer) {
    if (!timer->running) return;
    __atomic_store_n(&timer->stop, 1, __ATOMIC_RELEASE);
    pthread_join(timer->thread, NULL);
}
#endif
#endif

#if SHIFTER_STYLE == STYLE_FLOAT_MATH
/* A third of the velocity, in SSE and on the x87, both inexact: each sets
 * its precision flag, a status bit that no caller keeps. */
__attribute__((target("sse"))) static void floatMath(uint32_t word) {
    float third = (float)((word >> 16) & 0x7Fu) + 1.0f;
    const float three = 3.0f;
    __asm__ volatile("divss %1, %0" : "+x"(third) : "x"(three));
    double x87 = third;
    __asm__ volatile("fldl %0\n\tfldpi\n\tfdivrp\n\tfstpl %0" : "+m"(x87));
}
#endif

#if SHIFTER_FAULT == FAULT_SLEEP_EVENT
#ifdef _WIN32
#include <windows.h>
static void waitAMoment(void) { Sleep(1); }
#else
#include <unistd.h>
static void waitAMoment(void) { usleep(1000); }
#endif
#endif

#if SHIFTER_FAULT == FAULT_UNLOAD
static volatile uintptr_t nowhere = 16;
#ifdef _WIN32
#include <windows.h>
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    /* Only when unloaded, not as the process ends. */
    if (reason == DLL_PROCESS_DETACH && !reserved) *(volatile int*)nowhere = 1;
    return TRUE;
}
#else
__attribute__((destructor)) static void unloaded(void) { *(volatile int*)nowhere = 1; }
#endif
#endif

#if SHIFTER_FAULT == FAULT_RACY_LIST
/* Built on the first description, slowly, as a big table would be; a second
 * thread that comes meanwhile takes the half-built text. */
static char sharedList[64];
static volatile int listBuilt;
static const char* shiftList(const char* full) {
    if (!listBuilt) {
        listBuilt = 1;
        for (size_t i = 0; full[i]; ++i) {
            ((volatile char*)sharedList)[i] = full[i];
            for (volatile int pause = 0; pause < 200000; ++pause) {}
        }
    }
    return sharedList;
}
#else
static const char* shiftList(const char* full) { return full; }
#endif

#if SHIFTER_FAULT == FAULT_SHARED_SETTING
static int16_t sharedShift = 5;
#define SHIFT(self) sharedShift
#else
#define SHIFT(self) ((self)->shift)
#endif

enum { pinNotesIn, pinShift, pinRange, pinNotesOut, pinCountDescribed };

typedef struct Shifter {
    ModuleBinding binding; /* first: the record's address is the object's */
    HostCallback callback;
    int32_t heldPins;
    int16_t shift;
    int16_t range;
    uint32_t pendingClock, pendingWord;
    int pending;
    /* The velocity curve, built at open: what a real module's tables are. */
    unsigned char* curve;
#if SHIFTER_STYLE == STYLE_OWN_TIMER
    Timer timer;
#endif
} Shifter;

static int32_t ask(Shifter* self, int32_t code, int32_t index, int32_t value, intptr_t pointer) {
    return self->callback ? self->callback(&self->binding, code, index, value, pointer, 0.0f) : 0;
}

static void sendOn(Shifter* self, int32_t pin, uint32_t clock, uint32_t word) {
#if SHIFTER_FAULT == FAULT_SEND_UNHELD
    pin = self->heldPins;
#elif SHIFTER_STYLE != STYLE_SEND_ALWAYS
    if (pin >= self->heldPins) return;
#endif
#if SHIFTER_FAULT == FAULT_HIGH_BITS
    word |= 0x01000000u;
#endif
    ask(self, requestSendMidi, pin, (int32_t)word, (intptr_t)clock);
}

static void MODULE_CDECL idle(void* object) {
    Shifter* self = (Shifter*)object;
#if SHIFTER_FAULT == FAULT_X87_STACK
    __asm__ volatile("fld1");
#endif
    ask(self, requestIdleNotice, 0, 0, 0);
    if (self->pending) sendOn(self, pinNotesOut, self->pendingClock, self->pendingWord);
    self->pending = 0;
}

static void MODULE_CDECL nothing(void* object) { (void)object; }

static void onMidi(Shifter* self, uint32_t clock, uint32_t word) {
    const uint32_t kind = word & 0xF0u;
#if SHIFTER_FAULT == FAULT_ALLOC_EVENT
    {
        /* A scratch copy of the message, as a queue of boxed events would keep. */
        uint32_t* volatile copy = (uint32_t*)malloc(sizeof word);
        if (copy) *copy = word;
        free(copy);
    }
#endif
#if SHIFTER_FAULT == FAULT_SLEEP_EVENT
    waitAMoment();
#endif
#if SHIFTER_STYLE == STYLE_FLOAT_MATH
    floatMath(word);
#endif
#if SHIFTER_FAULT == FAULT_MXCSR
    {
        unsigned int mxcsr;
        __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
        mxcsr |= 0x8000u;
        __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
    }
#endif

    if (kind == 0x80u || kind == 0x90u) {
        /* The range setting: 0 every note, 1 only the upper half. */
        int note = (int)((word >> 8) & 0x7Fu);
        if (self->range == 0 || note >= 64) note += SHIFT(self);
        if (note < 0 || note > 127) return;
        word = (word & 0xFFFF00FFu) | ((uint32_t)note << 8);
    }
#if SHIFTER_FAULT == FAULT_SEND_INPUT
    if (kind == 0x90u) sendOn(self, pinNotesIn, clock, word);
#endif
#if SHIFTER_FAULT == FAULT_SEND_LATER
    self->pendingClock = clock;
    self->pendingWord = word;
    self->pending = 1;
    return;
#endif
    sendOn(self, pinNotesOut, clock, word);
}

#if SHIFTER_FAULT == FAULT_ALIGNED_STACK || SHIFTER_FAULT == FAULT_CLOBBER_REGISTER
/* The event entry the record holds is a wrapper in assembly around onEvent. */
#define EVENT_ENTRY wrappedEvent
#define REACHED_FROM_ASSEMBLY __attribute__((used))
#ifdef __ELF__
__attribute__((visibility("hidden")))
#endif
void MODULE_CDECL
wrappedEvent(void* object, const ModuleEvent* event);
#else
#define EVENT_ENTRY onEvent
#define REACHED_FROM_ASSEMBLY
#endif

REACHED_FROM_ASSEMBLY static void MODULE_CDECL onEvent(void* object, const ModuleEvent* event) {
    Shifter* self = (Shifter*)object;
#if SHIFTER_FAULT == FAULT_WRITE_EVENT
    if (event->type == eventMidi) ((ModuleEvent*)event)->secondValue |= 0x10000;
#endif
#if SHIFTER_FAULT == FAULT_READ_BEYOND
    if (event->type == eventMidi && *(const volatile int32_t*)(event + 1) == 0x12345678) return;
#endif
    switch (event->type) {
    case eventMidi: onMidi(self, event->clock, (uint32_t)event->value);
#if SHIFTER_FAULT == FAULT_DIRECTION
        /* Last, so that the host's callback is not reached with it set. */
        __asm__ volatile("std");
#endif
        break;
    case eventPinStatus:
        /* A new shift ends the notes that sound: they would never be let go. */
        if (event->pointer == pinShift) {
#if SHIFTER_FAULT == FAULT_SHARED_SETTING
            sharedShift = self->shift;
#endif
#if SHIFTER_FAULT == FAULT_ZERO_WORDS
            const uint32_t clock = (uint32_t)ask(self, requestGetClock, pinShift, 0, 0);
#else
            const uint32_t clock = (uint32_t)ask(self, requestGetClock, 0, 0, 0);
#endif
            for (uint32_t channel = 0; channel < 16; ++channel) sendOn(self, pinNotesOut, clock, 0x007BB0u | channel);
        }
        break;
    case eventRunRoutine:
#if SHIFTER_FAULT == FAULT_IGNORE_RUN
        break;
#endif
        if (event->pointer) ((void(MODULE_CDECL*)(void*))event->pointer)(self);
        break;
    default: break;
    }
}

#if SHIFTER_FAULT == FAULT_ALIGNED_STACK && defined(__i386__)
/* As code built for a 16-byte aligned stack: esp + 4 taken to be aligned at
 * entry, a 16-byte store at esp - 28 faults wherever it is not. */
__asm__(
    ".text\n"
    ".globl _wrappedEvent\n"
    "_wrappedEvent:\n"
    "    subl $28, %esp\n"
    "    movaps %xmm0, (%esp)\n"
    "    addl $28, %esp\n"
    "    jmp _onEvent\n");
#elif SHIFTER_FAULT == FAULT_ALIGNED_STACK
/* The same assumption on x86-64, where the calling convention makes it true. */
__asm__(
    ".text\n"
    ".globl wrappedEvent\n"
    ".hidden wrappedEvent\n"
    "wrappedEvent:\n"
    "    subq $24, %rsp\n"
    "    movaps %xmm0, (%rsp)\n"
    "    addq $24, %rsp\n"
    "    jmp onEvent\n");
#elif SHIFTER_FAULT == FAULT_CLOBBER_REGISTER && defined(__i386__)
__asm__(
    ".text\n"
    ".globl _wrappedEvent\n"
    "_wrappedEvent:\n"
    "    pushl 8(%esp)\n"
    "    pushl 8(%esp)\n"
    "    call _onEvent\n"
    "    addl $8, %esp\n"
    "    movl $0x5A5A5A5A, %ebx\n"
    "    ret\n");
#elif SHIFTER_FAULT == FAULT_CLOBBER_REGISTER
__asm__(
    ".text\n"
    ".globl wrappedEvent\n"
    ".hidden wrappedEvent\n"
    "wrappedEvent:\n"
    "    subq $8, %rsp\n"
    "    call onEvent\n"
    "    addq $8, %rsp\n"
    "    movabsq $0x5A5A5A5A5A5A5A5A, %rbx\n"
    "    ret\n");
#endif

static int32_t describe(int32_t index, PinProperties* record) {
    switch (index) {
    case pinNotesIn:
        record->name = "Notes In";
        record->direction = pinDirectionInput;
        record->dataType = pinDataMidi;
        return 1;
    case pinShift:
    case pinRange: return 0; /* described by the instance: their variables are its own */
    case pinNotesOut:
        record->name = "Notes Out";
        record->direction = pinDirectionOutput;
        record->dataType = pinDataMidi;
        return 1;
    default: return 0;
    }
}

static int32_t MODULE_CDECL dispatcher(ModuleBinding* binding, int32_t code, int32_t index, int32_t value,
                                       intptr_t pointer, float floatValue) {
    Shifter* self = (Shifter*)binding->moduleObject;
    (void)value;
    (void)floatValue;
    switch (code) {
    case dispatchOpen: self->heldPins = ask(self, requestGetPinCount, 0, 0, 0);
#if SHIFTER_FAULT == FAULT_WRITE_RESERVED
        self->binding.reserved32[2] = self->heldPins;
#endif
        if (!self->curve) self->curve = (unsigned char*)malloc(4096);
#if SHIFTER_STYLE == STYLE_OWN_TIMER
        startTimer(&self->timer);
#endif
#if SHIFTER_FAULT == FAULT_X87
        {
            const unsigned short single = 0x007F;
            __asm__ volatile("fldcw %0" : : "m"(single));
        }
#endif
        if (self->binding.processingEntry != idle) {
#if SHIFTER_FAULT == FAULT_EARLY_NOTICE
            ask(self, requestProcessRoutineChanged, 0, 0, 0);
            self->binding.processingEntry = idle;
#else
            self->binding.processingEntry = idle;
            ask(self, requestProcessRoutineChanged, 0, 0, 0);
#endif
        }
        return 0;
    case dispatchClose:
#if SHIFTER_STYLE == STYLE_OWN_TIMER
        stopTimer(&self->timer);
#endif
#if SHIFTER_FAULT != FAULT_LEAK
        free(self->curve);
#endif
#if SHIFTER_FAULT == FAULT_DOUBLE_FREE
        free(self->curve);
#endif
        free(self);
        return 1;
    case dispatchGetPinProperties: {
        PinProperties* record = (PinProperties*)pointer;
        if (index == pinShift || index == pinRange) {
            record->direction = pinDirectionInput;
            record->dataType = pinDataEnumValue;
#if SHIFTER_FAULT == FAULT_OVERLAP_VARIABLE
            record->variable = index == pinShift ? (void*)&self->shift : (void*)((char*)&self->shift + 1);
#else
            record->variable = index == pinShift ? (void*)&self->shift : (void*)&self->range;
#endif
            record->name = index == pinShift ? "Shift" : "Range";
            record->choiceList =
                index == pinShift ? shiftList("down=-12,none=0,fourth=05,fifth=7,octave=12") : "all=0,upper=1";
            /* "05": the value 5, written as a host's own files may write it. */
            record->defaultText = index == pinShift ? "05" : "0";
            return 1;
        }
        return describe(index, record);
    }
    default: return 0;
    }
}

MODULE_EXPORT int32_t MODULE_CDECL getModuleProperties(int32_t index, ModuleProperties* properties) {
    properties->interfaceVersion = moduleInterfaceVersion;
    if (index != 0) return 0;
    properties->name = "Shifter";
    properties->identifier = "semhost shifter test module";
    properties->aboutText = "shifts note numbers; four pins, two settings";
    return 1;
}

MODULE_EXPORT ModuleBinding* MODULE_CDECL makeModule(int32_t index, int32_t kind, HostCallback hostCallback,
                                                     intptr_t hostHandle) {
#if SHIFTER_FAULT == FAULT_LEAK_REFUSED
    Shifter* self = (Shifter*)calloc(1, sizeof *self);
    if (index != 0 || kind != moduleKindInstance) return NULL;
#else
    if (index != 0 || kind != moduleKindInstance) return NULL;
    Shifter* self = (Shifter*)calloc(1, sizeof *self);
#endif
    if (!self) return NULL;
    self->binding.magic = moduleBindingMagic;
    self->binding.version = moduleBindingVersion;
    self->binding.hostHandle = hostHandle;
    self->binding.moduleObject = self;
    self->binding.dispatcherEntry = dispatcher;
#if SHIFTER_FAULT == FAULT_EARLY_ROUTINE
    self->binding.processingEntry = idle;
    (void)nothing;
#else
    self->binding.processingEntry = nothing;
#endif
#if SHIFTER_FAULT == FAULT_THREAD
    startThread();
#endif
    self->binding.eventEntry = EVENT_ENTRY;
    self->callback = hostCallback;
    self->shift = 5;
    return &self->binding;
}
