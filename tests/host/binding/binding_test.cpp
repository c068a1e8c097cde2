// The host's binding itself: module texts read without trusting their
// addresses, and requests counted only from live records of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/module_base.h"
#include "host/binding/binding.h"
#include "host/text/escaping.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace {

using semhost::Instance;
using semhost::ModuleText;
using semhost::RecordingHost;

// Two pages: the first readable and writable, the second not readable at all.
class GuardedPages {
public:
    static constexpr std::size_t pageSize = 4096;
    GuardedPages() {
#ifdef _WIN32
        base_ = static_cast<char*>(VirtualAlloc(nullptr, 2 * pageSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD previous = 0;
        // VirtualProtect fails without a place to store the old protection, so previous is passed
        // though nothing reads it.
        VirtualProtect(base_ + pageSize, pageSize, PAGE_NOACCESS, &previous);
#else
        void* mapped = mmap(nullptr, 2 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // MAP_FAILED is not null, so it is turned into null here and ready() can test one value on
        // both platforms.
        base_ = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
        if (base_) mprotect(base_ + pageSize, pageSize, PROT_NONE);
#endif
    }
    ~GuardedPages() {
#ifdef _WIN32
        // MEM_RELEASE requires a size of 0 and frees the whole reservation.
        VirtualFree(base_, 0, MEM_RELEASE);
#else
        munmap(base_, 2 * pageSize);
#endif
    }
    bool ready() const { return base_ != nullptr; }
    // Where a text of this many bytes ends exactly at the unreadable page.
    char* endingAtGuard(std::size_t size) { return base_ + pageSize - size; }
    // The first byte that cannot be read.
    const char* guard() const { return base_ + pageSize; }

private:
    char* base_ = nullptr;
};

TEST(ModuleTexts, AreReadOnlyWithinTheirLimitAndReadableMemory) {
    GuardedPages pages;
    ASSERT_TRUE(pages.ready());
    // One character short of the limit, so that the NUL is the last byte the limit allows: with
    // 4096 bytes, 4095 characters and the NUL.
    const std::string full(semhost::textLimit - 1, 'x');
    const std::string tooLong(semhost::textLimit, 'x');  // no room left for the NUL
    struct Case {
        const char* name;
        const void* address;
        std::size_t limit;
        ModuleText::Status status;
        std::string bytes;
        std::string problem;
    } cases[] = {
        {"null", nullptr, semhost::textLimit, ModuleText::Status::absent, "", "is null"},
        {"a text", "MIDI In", semhost::textLimit, ModuleText::Status::read, "MIDI In", ""},
        {"the empty text", "", semhost::textLimit, ModuleText::Status::read, "", ""},
        {"as long as the limit allows", full.c_str(), semhost::textLimit, ModuleText::Status::read, full, ""},
        {"one byte too long", tooLong.c_str(), semhost::textLimit, ModuleText::Status::unterminated, "",
         "has no NUL within 4096 bytes"},
        {"a list too long", tooLong.c_str(), 2048, ModuleText::Status::unterminated, "",
         "has no NUL within 2048 bytes"},
        {"unreadable memory", pages.guard(), semhost::choiceListLimit, ModuleText::Status::unreadable, "",
         "cannot be read"},
        {"the first page of the address space", reinterpret_cast<const void*>(uintptr_t(16)), semhost::textLimit,
         ModuleText::Status::unreadable, "", "cannot be read"},
    };
    // A text that fails for whatever reason leaves bytes empty, and one that is read leaves
    // problem() empty, so all three are checked in every row.
    for (const Case& c : cases) {
        const ModuleText text = semhost::readModuleText(c.address, c.limit);
        EXPECT_EQ(text.status, c.status) << c.name;
        EXPECT_EQ(text.bytes, c.bytes) << c.name;
        EXPECT_EQ(text.problem(), c.problem) << c.name;
    }
    // Up to the unreadable page: a text whose NUL is the last readable byte
    // is read whole; one that runs on into it is not read at all.
    std::memcpy(pages.endingAtGuard(4), "abc", 4);
    // Four bytes are copied, the NUL included, so the text ends on the last readable byte.
    EXPECT_EQ(semhost::readModuleText(pages.endingAtGuard(4)).bytes, "abc");
    std::memcpy(pages.endingAtGuard(6), "Tavrel", 6);
    // The six letters fill the page to its end without a NUL. Memory runs out before the limit
    // does, hence unreadable and not unterminated.
    EXPECT_EQ(semhost::readModuleText(pages.endingAtGuard(6)).status, ModuleText::Status::unreadable);
    // Built by hand, since problem() needs only the status and the limit. This limit is spelled in
    // KiB, while 2048 and 4096 above are spelled in bytes.
    ModuleText list;
    list.status = ModuleText::Status::unterminated;
    list.limit = semhost::choiceListLimit;
    EXPECT_EQ(list.problem(), "has no NUL within 64 KiB");
}

TEST(ModuleTexts, PrintableEscapesWhatALineCannotShow) {
    // Bytes that are not valid UTF-8 are escaped one by one, so a surrogate gives three escapes. A
    // backslash is doubled, which keeps a literal \x01 in a text distinct from an escaped byte.
    const struct {
        std::string in, shown;
    } rows[] = {
        {"Program In", "Program In"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},       // UTF-8 kept
        {"caf\xE9", "caf\\xE9"},              // Latin-1 byte
        {"\xC3", "\\xC3"},                    // cut sequence
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},  // surrogate
        {"line\nnext\ttab\r", "line\\nnext\\ttab\\r"},
        {"back\\slash \x01\x7F", "back\\\\slash \\x01\\x7F"},
    };
    for (const auto& row : rows) EXPECT_EQ(semhost::printable(row.in), row.shown) << row.shown;
}

TEST(Identity, IsReadThroughTheExportWithTextsChecked) {
    // Takes the exported function itself; no instance is made to learn the identity.
    const semhost::Identity identity = semhost::readIdentity(getModuleProperties);
    EXPECT_EQ(identity.answer, 1);
    EXPECT_EQ(identity.interfaceVersion, 2070);
    EXPECT_EQ(identity.name.bytes, "Tavrel");
    EXPECT_EQ(identity.identifier.bytes, "ORVEK Tavrel");
    EXPECT_EQ(identity.aboutText.bytes, "by Halvarn");
}

// A module whose requests the test makes by hand, with any record it likes.
struct HandMadeModule {
    // The order of members matters. The host comes before the instance that uses it and so is
    // destroyed after it. The callback also comes first: create() runs the lambda, and a later
    // initializer would reset the pointer it stored. The lambda holds this, so the struct must
    // stay where it was built.
    RecordingHost host;
    HostCallback callback = nullptr;
    std::unique_ptr<Instance> instance = Instance::create(host, [this](HostCallback given, intptr_t hostHandle) {
        callback = given;
        return (new ModuleBase(given, hostHandle))->bindingRecord();
    });
    // Index 1 and value 2 reappear in the texts of the stray requests checked below.
    int32_t ask(ModuleBinding* binding, int32_t code) { return callback(binding, code, 1, 2, 3, 0.0f); }
};

// The list of strays outlives a single test, so each test notes its size first and looks only at
// what was added.
std::vector<std::string> straysSince(std::size_t before) {
    const std::vector<std::string> all = semhost::strayRequests();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
}

TEST(Requests, CountOnlyFromALiveRecordThatMakeModuleHandedOut) {
    HandMadeModule first, second;
    first.host.pinCount = 5;
    second.host.pinCount = 6;
    const std::size_t before = semhost::strayRequests().size();

    EXPECT_EQ(first.ask(first.instance->binding(), requestGetPinCount), 5);
    // The record named in the request picks the host, not the callback it came through: second's
    // host answers 6.
    EXPECT_EQ(first.ask(second.instance->binding(), requestGetPinCount), 6) << "a live record is its own host's";
    // Equal to the live record in every field but at another address, which is enough for it to be
    // refused.
    ModuleBinding fake = *first.instance->binding();
    EXPECT_EQ(first.ask(&fake, requestGetPinCount), 0);
    // Fetched before close(), so that the closed record can still be named afterwards.
    ModuleBinding* dead = second.instance->binding();
    second.instance->close();
    EXPECT_EQ(first.ask(dead, requestGetPinCount), 0) << "a closed record no longer counts";
    first.instance->binding()->hostHandle = 77;
    EXPECT_EQ(first.ask(first.instance->binding(), requestGetPinCount), 5) << "answered, but reported";
    // Put back so that later requests from this record are not reported as well.
    first.instance->binding()->hostHandle = first.instance->hostHandle();

    const std::vector<std::string> strays = straysSince(before);
    // Stops the test here on a wrong count, since the lines below index the list.
    ASSERT_EQ(strays.size(), 3u);
    // rfind from position 0 tests for a prefix. The address that follows differs from run to run,
    // so only the text around it is compared.
    EXPECT_EQ(strays[0].rfind("request 14 (index 1, value 0x00000002) named binding ", 0), 0u) << strays[0];
    EXPECT_NE(strays[0].find(", not one that makeModule returned"), std::string::npos) << strays[0];
    EXPECT_NE(strays[1].find(", not one that makeModule returned"), std::string::npos) << strays[1];
    EXPECT_EQ(strays[2], "request 14 (index 1, value 0x00000002) came from a binding whose hostHandle changed");
    // The plain request and the one with the changed hostHandle both reached first's host; the
    // fake and the closed record added nothing to either.
    EXPECT_EQ(first.host.requests.size(), 2u);
    EXPECT_EQ(second.host.requests.size(), 1u);
    EXPECT_EQ(second.host.requests[0].binding, dead);
}

TEST(Requests, DuringMakeModuleAreStray) {
    RecordingHost host;
    host.pinCount = 5;
    const std::size_t before = semhost::strayRequests().size();
    // The request is made before the lambda returns the record, when the host cannot yet know
    // whose it is. It is listed as stray and does not reach the host.
    const auto instance = Instance::create(host, [](HostCallback callback, intptr_t hostHandle) {
        ModuleBinding* binding = (new ModuleBase(callback, hostHandle))->bindingRecord();
        callback(binding, requestGetClock, 0, 0, 0, 0.0f);
        return binding;
    });
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(straysSince(before), std::vector<std::string>{"request 3 (index 0, value 0x00000000) came while "
                                                            "makeModule ran"});
    EXPECT_TRUE(host.requests.empty());
}

// A module that, when processing, asks for an idle notice, a send and the
// pin count, naming whichever record it is told to.
struct AskingModule {
    // Holds this as the object that process() gets back, and named points here too, so an
    // AskingModule must not be copied or moved.
    ModuleBinding binding{moduleBindingMagic, moduleBindingVersion, 0, this, 0, &dispatcher, &process, &event, {}};
    HostCallback host = nullptr;
    ModuleBinding* named = &binding;
    std::vector<int32_t> answers;
    static int32_t MODULE_CDECL dispatcher(ModuleBinding*, int32_t, int32_t, int32_t, intptr_t, float) { return 0; }
    static void MODULE_CDECL event(void*, const ModuleEvent*) {}
    static void MODULE_CDECL process(void* object) {
        AskingModule& self = *static_cast<AskingModule*>(object);
        // The answers are stored in this order, the order in which the cases below list them.
        for (const int32_t code : {requestIdleNotice, requestSendMidi, requestGetPinCount})
            self.answers.push_back(self.host(self.named, code, 1, 0x4090, 12, 0.0f));
    }
};

// What run's host does: sends taken apart, idle notices not heard.
struct TakingHost : RecordingHost {
    // Sends that went to take() and so do not show among the recorded requests.
    std::vector<semhost::SentMidi> taken;
    TakingHost() {
        hearsIdleNotices = false;
        takeMidi = &take;
    }
    // The cast holds because only TakingHost's constructor installs this function. Word and clock
    // arrive in the opposite order to SentMidi's fields. The answer 7 differs from the 0 a
    // recording host gives to a send, which shows the module's caller which way it went.
    static int32_t take(Host& host, int32_t pin, int32_t word, intptr_t clock) noexcept {
        static_cast<TakingHost&>(host).taken.push_back({pin, uint32_t(clock), uint32_t(word)});
        return 7;
    }
};

TEST(Requests, OfTheInstanceBeingCalledReachItsHostsTakerAndIdleNoticesOnlyAHostThatHearsThem) {
    struct Case {
        const char* name;
        bool taking;
        bool ownRecord;
        std::vector<int32_t> answers, recorded;  // the module's answers; the codes that reached answer()
        std::size_t taken, strays;
    };
    // In the second row the idle notice is answered 0 and not recorded, the send goes to take()
    // and gets 7, and only the pin count reaches the recorded list. In the third, all three
    // requests name an unknown record, so each gets 0 and counts as stray.
    const Case cases[] = {
        {"a recording host", false, true, {0, 0, 5}, {requestIdleNotice, requestSendMidi, requestGetPinCount}, 0, 0},
        {"a taking host", true, true, {0, 7, 5}, {requestGetPinCount}, 1, 0},
        {"a record of no instance", true, false, {0, 0, 0}, {}, 0, 3},
    };
    for (const Case& c : cases) {
        TakingHost taking;
        RecordingHost recording;
        RecordingHost& host = c.taking ? taking : recording;
        host.pinCount = 5;
        // Declared before the instance, which keeps a pointer to its record and must be destroyed
        // first.
        AskingModule module;
        ModuleBinding fake{};
        if (!c.ownRecord) module.named = &fake;
        const auto instance = Instance::create(host, [&](HostCallback callback, intptr_t hostHandle) {
            module.host = callback;
            module.binding.hostHandle = hostHandle;
            return &module.binding;
        });
        // Counted after creation, so only requests made by process() are compared.
        const std::size_t before = semhost::strayRequests().size();
        instance->process();
        instance->abandon();
        EXPECT_EQ(module.answers, c.answers) << c.name;
        EXPECT_EQ(host.codes(), c.recorded) << c.name;
        EXPECT_EQ(straysSince(before).size(), c.strays) << c.name;
        ASSERT_EQ(taking.taken.size(), c.taken) << c.name;
        if (c.taken) {
            EXPECT_EQ(taking.taken[0], (semhost::SentMidi{1, 12, 0x4090})) << c.name;
        }
    }
}

TEST(Instances, ARecordThatCannotBeCalledIsNamed) {
    RecordingHost host;
    // All zero, so it lacks the magic number that marks a module binding.
    ModuleBinding garbage{};
    auto instance = Instance::create(host, [&](HostCallback, intptr_t) { return &garbage; });
    EXPECT_EQ(instance->recordProblem(), "makeModule returned a record that is not a module binding");
    instance->abandon();
    // Address 16 lies in the first page, which is not mapped. Even so create() returns an
    // instance, whose recordProblem() tells what is wrong.
    auto unreadable =
        Instance::create(host, [](HostCallback, intptr_t) { return reinterpret_cast<ModuleBinding*>(uintptr_t(16)); });
    EXPECT_EQ(unreadable->recordProblem(), "makeModule returned an address that cannot be read");
    unreadable->abandon();
    const auto real = Instance::make(makeModule, host);
    EXPECT_EQ(real->recordProblem(), "");
}

TEST(RecordingHost, AnswersFromItsScript) {
    RecordingHost host;
    host.pinCount = 3;
    host.clock = 100;
    host.clockStep = 7;
    const auto instance = Instance::make(makeModule, host);
    instance->open();
    EXPECT_EQ(host.codes(), (std::vector<int32_t>{requestGetPinCount, requestProcessRoutineChanged}));
    // Forgets the requests made by open(), but not the script: the clock still starts at 100.
    host.clear();
    instance->deliverPinStatus(0);
    instance->deliverPinStatus(1);
    // Each answer gives the current clock and then adds the step, so the second one is 107.
    EXPECT_EQ(host.clocksGiven, (std::vector<uint32_t>{100, 107}));
    instance->deliverMidi(9, 0x00403C90);
    // The note comes back unchanged on pin 1 at the clock it was delivered with.
    EXPECT_EQ(host.sent(), (std::vector<semhost::SentMidi>{{1, 9, 0x00403C90}}));
    EXPECT_EQ(RecordingHost::hostValueOf(4), 0x48560004);
}

}  // namespace
