// The built tavrel.sem as a host meets it: loaded by the Windows loader,
// reached through its exports by name and by ordinal, every record read and
// written as bytes at its 32-bit offsets.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <sstream>

#include "tests/e2e/loaded_library.h"

namespace e2e {
namespace {

// Packs the message with the status in the low byte and the program above it: programChange(3, 5)
// is 0x05C3. The channel must stay below 16 or it spills into another status. The program is not
// masked, so tests can pass bytes such as 0x85.
constexpr uint32_t programChange(uint32_t channel, uint32_t program) { return 0xC0u + channel + (program << 8); }

// Appends entries whose label is the value plus one, so value 1 becomes ",2=1". The head supplies
// whatever comes before the first generated entry, without a trailing comma.
std::string choiceList(std::string head, int first, int last) {
    for (int v = first; v <= last; ++v) head += "," + std::to_string(v + 1) + "=" + std::to_string(v);
    return head;
}
const std::string channelChoices =
    "Any=-1,1=0,2=1,3=2,4=3,5=4,6=5,7=6,8=7,9=8,10=9,11=10,12=11,13=12,14=13,15=14,16=15";
// The special choices take -2 and -1, outside the range 0 to 127 of real programs, so they cannot
// collide with one.
const std::string programInChoices = choiceList("None=-2,Any=-1", 0, 127);
const std::string programOutChoices = choiceList("1=0", 1, 127);

// The sixteen program changes of one resend, all at one clock.
std::vector<Sent> resendOf(const std::vector<uint32_t>& programs, uint32_t clock) {
    // The index 1 in each entry is the MIDI Out pin. The programs vector must hold sixteen values,
    // because the indexing below does not check its size.
    std::vector<Sent> result;
    for (uint32_t channel = 0; channel < 16; ++channel)
        result.push_back({1, programChange(channel, programs[channel]), clock});
    return result;
}

// GoogleTest builds a new fixture for each test, so each one gets its own Library object. A failed
// assertion in SetUp keeps the test body from running against a library that did not load.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(library.loaded()) << "LoadLibraryA(" << Library::path() << ") failed"; }
    Library library;
};

// ---------------------------------------------------------------------------
// The file as the loader sees it

TEST_F(LibraryTest, BothExportsAreFoundByNameAndByTheirOrdinal) {
    const struct {
        const char* name;
        WORD ordinal;
    } exports[] = {{"getModuleProperties", 1}, {"makeModule", 2}};
    // Name and ordinal must lead to the same address. The check after the loop also makes sure the
    // two names do not share one routine.
    for (const auto& entry : exports) {
        const Address byName = library.byName(entry.name);
        EXPECT_NE(byName, 0u) << entry.name;
        EXPECT_EQ(library.byOrdinal(entry.ordinal), byName) << entry.name;
        EXPECT_TRUE(library.containsCode(byName)) << entry.name;
    }
    EXPECT_NE(library.byName("getModuleProperties"), library.byName("makeModule"));
}

TEST_F(LibraryTest, NoOtherNameOrOrdinalIsExported) {
    // These are the decorated spellings a 32-bit stdcall build could leave in the export table, a
    // spelling with the wrong case, and the entry routine, which must not be exported either.
    for (const char* name : {"_getModuleProperties", "getModuleProperties@8", "_makeModule@16", "makeModule@16",
                             "makemodule", "DllMain", "DllMain@12"})
        EXPECT_EQ(library.byName(name), 0u) << name;
    // Ordinals 0 and 3 sit directly on either side of the valid 1 and 2.
    for (WORD ordinal : {0, 3, 4}) EXPECT_EQ(library.byOrdinal(ordinal), 0u) << "ordinal " << ordinal;
}

// Attach and detach of the process are shown by loading and freeing; the
// loader ignores the answers for threads, so those are asked directly.
TEST_F(LibraryTest, EntryRoutineAnswersOneForThreadNotifications) {
    for (uint32_t reason : {uint32_t(DLL_THREAD_ATTACH), uint32_t(DLL_THREAD_DETACH)})
        EXPECT_EQ(CallPath::direct().stdcall3(library.entryRoutine(), library.base(), reason, 0), 1u)
            << "reason " << reason;
}

// ---------------------------------------------------------------------------
// Describing the module type

TEST_F(LibraryTest, IndexZeroWritesTheTextsAndTheVersionOnly) {
    // The properties record ends at byte 24, and the buffer is one word longer, so a write past
    // the end shows up as a changed word at offset 24.
    Record<28> record;
    ASSERT_EQ(library.getModuleProperties(0, record), 1);
    EXPECT_EQ(record.text(0), "Tavrel");
    EXPECT_EQ(record.text(4), "ORVEK Tavrel");
    EXPECT_EQ(record.text(8), "by Halvarn");
    // A word that still holds the fill pattern was not written by the library; this is how the
    // tests tell an untouched field from one set to 0.
    EXPECT_EQ(record.word(12), filledWord);
    EXPECT_EQ(record.word(16), filledWord);
    EXPECT_EQ(record.word(20), 2070u);
    EXPECT_EQ(record.word(24), filledWord) << "beyond the record";

    // A second call into another record must yield the same three addresses, which shows that the
    // texts are not built anew for it.
    Record<28> again(0x5A);
    ASSERT_EQ(library.getModuleProperties(0, again), 1);
    for (size_t offset : {0, 4, 8}) EXPECT_EQ(again.word(offset), record.word(offset)) << "offset " << offset;
    for (size_t offset : {0, 4, 8}) EXPECT_TRUE(library.containsCode(record.word(offset))) << "offset " << offset;
}

TEST_F(LibraryTest, OtherIndexesWriteOnlyTheVersion) {
    // The indexes cover both neighbours of the valid 0 and both ends of the signed range.
    for (int32_t index : {1, 2, -1, INT32_MAX, INT32_MIN}) {
        Record<28> record;
        EXPECT_EQ(library.getModuleProperties(index, record), 0) << "index " << index;
        // The version at offset 20 is written even though the answer is 0, while the text pointers
        // keep the fill, so a caller must not follow them after a 0.
        for (size_t offset = 0; offset < 28; offset += 4)
            EXPECT_EQ(record.word(offset), offset == 20 ? 2070u : filledWord)
                << "index " << index << " offset " << offset;
    }
}

// ---------------------------------------------------------------------------
// Creation

TEST_F(LibraryTest, RefusedCreationsAnswerNullAndAskNothing) {
    Host host;
    // Index 0 with kind 1 is the pair that creates an instance. Most rows spoil one of the two, so
    // each check is tried alone; others spoil both.
    const struct {
        int32_t index, kind;
    } refused[] = {{1, 1}, {-1, 1}, {0, 0}, {0, 2}, {0, -1}, {1, 0}, {INT32_MIN, 1}, {0, INT32_MAX}};
    for (const auto& row : refused)
        EXPECT_EQ(library.makeModule(row.index, row.kind, Host::callbackAddress(), host.handle()), 0u)
            << "index " << row.index << " kind " << row.kind;
    EXPECT_TRUE(host.requests.empty());
}

TEST_F(LibraryTest, ANewBindingRecordHoldsItsWordsAndNothingIsAsked) {
    Host host;
    const Instance module = library.make(host);
    const Address binding = module.binding();
    ASSERT_NE(binding, 0u);
    // Compared as bytes in memory order, so the result does not depend on how four characters
    // would be packed into a word.
    EXPECT_EQ(std::memcmp(pointerTo(binding), "LPES", 4), 0);
    EXPECT_EQ(wordAt(binding, bindingVersion), 1u);
    EXPECT_EQ(wordAt(binding, bindingHostHandle), host.handle());
    EXPECT_NE(module.object(), 0u);
    EXPECT_NE(module.object(), binding) << "the record is not the object";
    EXPECT_EQ(wordAt(binding, bindingReserved16), 0u);
    // From this offset to the end of the record the words must read 0, which catches memory handed
    // out without being cleared.
    for (size_t offset = bindingReserved32; offset < bindingSize; offset += 4)
        EXPECT_EQ(wordAt(binding, offset), 0u) << "offset " << offset;
    for (size_t offset : {bindingDispatcher, bindingProcessing, bindingEvent})
        EXPECT_TRUE(library.containsCode(wordAt(binding, offset))) << "entry at offset " << offset;
    // During creation the host has not yet received the binding's address, so a request made then
    // would name a record it does not know.
    EXPECT_TRUE(host.requests.empty());

    // Before open the processing entry does nothing at all.
    module.process();
    // Once opened, an instance sends one idle notice per processing call; silence over two calls
    // shows that a different routine is in place before that.
    module.process();
    EXPECT_TRUE(host.requests.empty());
    EXPECT_EQ(module.close(), 1);
    EXPECT_TRUE(host.requests.empty());
}

TEST_F(LibraryTest, WithoutACallbackAnInstanceStillLivesAndCloses) {
    // The callback address is 0, and 77 is merely a recognisable handle, with no Host behind it.
    // The instance must hand the handle back in its record without using the callback.
    const Instance module(library.makeModule(0, 1, 0, 77), library.callPath());
    ASSERT_NE(module.binding(), 0u);
    EXPECT_EQ(wordAt(module.binding(), bindingHostHandle), 77u);
    // Every answer is 0, the pin count included: nothing can be sent.
    EXPECT_EQ(module.open(), 0);
    // These three calls have no result to compare. Getting through them, with no callback to jump
    // to, and then closing normally is what is tested.
    module.process();
    module.midi(5, programChange(0, 3));
    module.pinStatus(0);
    EXPECT_EQ(module.close(), 1);
}

// ---------------------------------------------------------------------------
// Pin descriptions

struct PinRow {
    int32_t index;
    const char* name;
    uint32_t direction;
    uint32_t dataType;
    const char* defaultText;  // null: a MIDI pin, with no variable, default or list
    // Must be null exactly where defaultText is null: one test tells MIDI pins from settings by
    // the default text, another by the list.
    const std::string* list;
};
// In the direction column 0 is an input and 1 an output; in the data type column 2 is MIDI and 0 a
// setting.
const PinRow pinRows[] = {
    {0, "MIDI In", 0, 2, nullptr, nullptr},
    {1, "MIDI Out", 1, 2, nullptr, nullptr},
    {2, "Channel", 0, 0, "-1", &channelChoices},
    {3, "Program In", 0, 0, "0", &programInChoices},
    {4, "Program Out", 0, 0, "0", &programOutChoices},
};

TEST_F(LibraryTest, TheFivePinsAreDescribedWithTheirExactTexts) {
    Host host;
    const Instance module = library.make(host);
    // Collecting the addresses in a set makes shared variables visible: if two settings pointed to
    // the same one, the size would fall below three.
    std::set<Address> variables;
    for (const PinRow& row : pinRows) {
        Record<32> record;
        ASSERT_EQ(module.describePin(row.index, record), 1) << row.name;
        EXPECT_EQ(record.text(pinName), row.name);
        EXPECT_EQ(record.word(pinDirection), row.direction) << row.name;
        EXPECT_EQ(record.word(pinDataType), row.dataType) << row.name;
        EXPECT_EQ(record.word(pinFlags), filledWord) << row.name;
        EXPECT_EQ(record.word(pinReserved), filledWord) << row.name;
        if (!row.defaultText) {
            // A MIDI pin leaves these three pointers unwritten, so they hold the fill and not
            // null. The loop moves on before anything tries to read a text through them.
            for (size_t offset : {pinVariable, pinDefault, pinChoiceList})
                EXPECT_EQ(record.word(offset), filledWord) << row.name << " offset " << offset;
            continue;
        }
        EXPECT_EQ(record.text(pinDefault), row.defaultText) << row.name;
        EXPECT_EQ(record.text(pinChoiceList), *row.list) << row.name;
        const Address variable = record.word(pinVariable);
        EXPECT_NE(variable, 0u) << row.name;
        // The settings are read and written as 16-bit values, hence the even address.
        EXPECT_EQ(variable % 2, 0u) << row.name << ": a 16-bit variable";
        variables.insert(variable);
    }
    EXPECT_EQ(variables.size(), 3u) << "each setting has its own variable";
    EXPECT_TRUE(host.requests.empty()) << "describing asks the host nothing";
    EXPECT_EQ(module.close(), 1);
}

TEST_F(LibraryTest, TheChoiceListsHaveTheirLengthsAndEnds) {
    // Written out by hand, apart from the generated rows above.
    const struct {
        int32_t pin;
        // The lengths follow from the entries. For pin 2, "Any=-1" is 6 characters, nine entries
        // like ",1=0" add 36, ",10=9" adds 5 and six like ",11=10" add 36, which makes 83. Pin 3's
        // list is pin 4's 805 characters plus the 14 of "None=-2,Any=-1" and a comma, 820.
        size_t length;
        const char* start;
        const char* end;
    } lists[] = {{2, 83, "Any=-1,1=0,2=1,", ",16=15"},
                 {3, 820, "None=-2,Any=-1,1=0,2=1,", ",127=126,128=127"},
                 {4, 805, "1=0,2=1,3=2,", ",127=126,128=127"}};
    Host host;
    const Instance module = library.make(host);
    for (const auto& row : lists) {
        Record<32> record;
        ASSERT_EQ(module.describePin(row.pin, record), 1) << row.start;
        const std::string list = record.text(pinChoiceList);
        EXPECT_EQ(list.size(), row.length) << row.start;
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for a prefix.
        EXPECT_EQ(list.rfind(row.start, 0), 0u) << row.start;
        EXPECT_EQ(list.substr(list.size() - std::strlen(row.end)), row.end) << row.start;
    }
    EXPECT_EQ(module.close(), 1);
}

TEST_F(LibraryTest, IndexesWithoutAPinAnswerZeroAndLeaveTheRecord) {
    Host host;
    const Instance module = library.make(host);
    // 5 is the first index past the last pin and -1 the one before the first; the extremes catch
    // index arithmetic that overflows.
    for (int32_t index : {5, -1, 6, 100, INT32_MIN, INT32_MAX}) {
        Record<32> record;
        EXPECT_EQ(module.describePin(index, record), 0) << "index " << index;
        for (size_t offset = 0; offset < 32; offset += 4)
            EXPECT_EQ(record.word(offset), filledWord) << "index " << index << " offset " << offset;
    }
    EXPECT_EQ(module.close(), 1);
}

// ---------------------------------------------------------------------------
// Open and processing

TEST_F(LibraryTest, OpenAsksTheCountThenAnnouncesTheInstalledRoutine) {
    // The pin count is the host's answer, not the module's own number. MIDI Out is pin 1, so it
    // needs a count of at least 2. A count of 8 gives no pins beyond 4, and -1 behaves like 0.
    const struct {
        int32_t pinCount;
        bool midiFlows;       // MIDI Out exists
        int32_t lastSetting;  // highest settings pin that exists, or -1
    } counts[] = {{5, true, 4}, {3, true, 2}, {2, true, -1}, {0, false, -1}, {8, true, 4}, {-1, false, -1}};
    for (const auto& row : counts) {
        const std::string what = "pin count " + std::to_string(row.pinCount);
        Host host;
        host.pinCount = row.pinCount;
        // Differs from the event clock 9 used further down, so a message stamped from the wrong
        // source is noticed.
        host.clock = 0x1234;
        const Instance module = library.make(host);
        // Has to be read before open, which replaces this word in the binding record.
        const Address emptyRoutine = wordAt(module.binding(), bindingProcessing);

        EXPECT_EQ(module.open(), 0) << what;
        // The comparison covers the order as well as the codes, and stops the test if it fails,
        // because requests[1] is used below.
        ASSERT_EQ(host.codes(), (std::vector<int32_t>{requestGetPinCount, requestProcessRoutineChanged})) << what;
        for (const Request& request : host.requests) {
            EXPECT_EQ(request.binding, module.binding()) << what;
            EXPECT_TRUE(carriesOnlyItsCode(request)) << what << " request " << request.code;
        }
        const Address routine = wordAt(module.binding(), bindingProcessing);
        EXPECT_NE(routine, emptyRoutine) << what;
        EXPECT_TRUE(library.containsCode(routine)) << what;
        // The host notes the entry at the moment of each request. A host that fetches the new
        // address while handling the announcement would otherwise pick up the old routine.
        EXPECT_EQ(host.requests[1].processingEntryThen, routine) << what << ": installed before it was announced";

        host.requests.clear();
        // Two calls must give two notices, one each, so the notice is not a one-time event.
        module.process();
        module.process();
        ASSERT_EQ(host.codes(), (std::vector<int32_t>{requestIdleNotice, requestIdleNotice})) << what;
        EXPECT_TRUE(carriesOnlyItsCode(host.requests[0])) << what;

        // Opening again offers the same routine: nothing is announced.
        host.requests.clear();
        EXPECT_EQ(module.open(), 0) << what;
        EXPECT_EQ(host.codes(), (std::vector<int32_t>{requestGetPinCount})) << what;
        EXPECT_EQ(wordAt(module.binding(), bindingProcessing), routine) << what;

        host.requests.clear();
        // Only rows with a MIDI Out pin check what is sent here; for counts of 0 and -1 nothing is
        // asserted about output.
        if (row.midiFlows) {
            module.midi(9, 0x00403C90);
            EXPECT_EQ(host.sent(), (std::vector<Sent>{{1, 0x00403C90, 9}})) << what;
        }
        if (row.lastSetting >= 2) {
            host.requests.clear();
            module.pinStatus(row.lastSetting);
            // Sixteen zeros are expected because the creation settings map program 0 to 0 and the
            // note-on before this recorded no program.
            EXPECT_EQ(host.sent(), resendOf(std::vector<uint32_t>(16, 0), 0x1234)) << what;
        }
        EXPECT_EQ(module.close(), 1) << what;
    }
}

// ---------------------------------------------------------------------------
// MIDI

TEST_F(LibraryTest, MidiPassesThroughWithMatchingProgramChangesRemapped) {
    const struct {
        const char* what;
        int16_t channel, programIn, programOut;
        // Both words hold the status in the low byte and the data bytes above it. For 0xEE3305C3
        // with 5 mapped to 9, status C3 stays, 05 becomes 09, 33 is kept and EE is cleared, which
        // gives 0x003309C3. From status 0xF0 upwards the whole word passes unchanged.
        uint32_t in, out;
    } rows[] = {
        {"note on", -1, 5, 9, 0x00403C90, 0x00403C90},
        {"controller", -1, 5, 9, 0x007F07B3, 0x007F07B3},
        {"pitch bend", -1, 5, 9, 0x004000E5, 0x004000E5},
        {"channel message loses bits 24-31", -1, 5, 9, 0xAB403C90, 0x00403C90},
        {"word below 0x80 goes by its upper nibble", -1, 5, 9, 0xFF001240, 0x00001240},
        {"timing clock keeps all 32 bits", -1, -1, 9, 0xAB0000F8, 0xAB0000F8},
        {"system message 0xF5 keeps all 32 bits", -1, -1, 9, 0x123405F5, 0x123405F5},
        {"matching program on any channel", -1, 5, 9, programChange(3, 5), programChange(3, 9)},
        {"other program unchanged", -1, 5, 9, programChange(3, 6), programChange(3, 6)},
        {"any program on channel 3", 3, -1, 7, programChange(3, 42), programChange(3, 7)},
        {"channel 2 unmatched", 3, -1, 7, programChange(2, 42), programChange(2, 42)},
        {"None never matches", -1, -2, 9, programChange(0, 0), programChange(0, 0)},
        {"second byte kept, high byte cleared", -1, 5, 9, 0xEE3305C3, 0x003309C3},
        {"program byte 0x85 matched by Any", -1, -1, 9, 0x000085C3, 0x000009C3},
        {"program byte 0x85 not matched by 5", -1, 5, 9, 0x000085C3, 0x000085C3},
        {"creation values, channel 0 program 0", 0, 0, 0, programChange(0, 0), programChange(0, 0)},
        {"creation values, channel 1", 0, 0, 4, programChange(1, 0), programChange(1, 0)},
        {"channel 0 program 0 to 4", 0, 0, 4, programChange(0, 0), programChange(0, 4)},
    };
    Host host;
    const Instance module = library.make(host);
    ASSERT_EQ(module.open(), 0);
    // Clocks this high have the top bit set, so code that narrowed or clamped them would show.
    // Eighteen rows stop well short of wrapping to 0.
    uint32_t clock = 0xFFFFFF00u;
    for (const auto& row : rows) {
        module.writeSettings(row.channel, row.programIn, row.programOut);
        // Clearing for each row lets the size check below stand for exactly one event.
        host.requests.clear();
        ++clock;
        module.midi(clock, row.in, 0xFFFF0000u | (clock & 0xFFFF));
        // A single request also proves that forwarding does not ask the host for its clock; the
        // time comes from the event.
        ASSERT_EQ(host.requests.size(), 1u) << row.what;
        const Request& request = host.requests[0];
        EXPECT_EQ(request.code, requestSendMidi) << row.what;
        EXPECT_EQ(request.binding, module.binding()) << row.what;
        EXPECT_EQ(request.index, 1) << row.what;
        EXPECT_EQ(uint32_t(request.value), row.out) << row.what;
        EXPECT_EQ(request.pointer, clock) << row.what << ": the event's clock";
        EXPECT_EQ(request.floatBits, 0u) << row.what;
    }
    EXPECT_EQ(module.close(), 1);
}

TEST_F(LibraryTest, EventsOfOtherTypesAreIgnored) {
    Host host;
    const Instance module = library.make(host);
    ASSERT_EQ(module.open(), 0);
    host.requests.clear();
    // Type 2 is left out of the list. 0x102 has the same low byte, so a comparison of that byte
    // alone would let it through.
    for (uint32_t type : {1u, 3u, 20u, 22u, 0x102u, 0xFFFFFFFFu}) {
        Record<20> record;
        record.setWord(0, 7);
        record.setWord(4, type);
        // A word the module would forward and record if it ignored the type, so silence can only
        // come from the type check.
        record.setWord(8, programChange(0, 5));
        record.setWord(12, 0);
        record.setWord(16, 2);
        module.event(record);
        EXPECT_TRUE(host.requests.empty()) << "type " << type;
    }
    EXPECT_EQ(module.close(), 1);
}

// ---------------------------------------------------------------------------
// Settings and the resend

TEST_F(LibraryTest, ASettingsChangeResendsEveryChannelAtTheHostsClock) {
    struct Settings {
        int16_t channel, programIn, programOut;
    };
    const struct {
        const char* what;
        Settings before;                 // while the history arrives
        // Channels missing from the history count as having received program 0, which is why the
        // first row, mapping 0 to 5 on any channel, expects sixteen fives.
        std::vector<uint32_t> history;   // program changes received first
        Settings after;                  // written through the variables
        // The rows vary the announced pin over 2, 3 and 4 and the status over 0, 1 and 2;
        // whichever it is, the full set of sixteen is expected.
        int32_t pin, status;             // the announced change
        // In the row "one channel only", channel 3 received 5 and is selected, so it sends 1.
        // Channel 4 also received 5 but is not selected and sends 5 unchanged. In the replacement
        // row, channel 0 received 5 and forwarded 9; with 5 now mapped to 10 it must send 10,
        // which a stored 9 would not give.
        std::vector<uint32_t> programs;  // expected, per channel
    } rows[] = {
        {"right after creation, Any channel, program 0 to 5",
         {0, 0, 0},
         {},
         {-1, 0, 5},
         2,
         0,
         std::vector<uint32_t>(16, 5)},
        {"None sends the recorded programs",
         {0, 0, 0},
         {programChange(0, 5), programChange(3, 7)},
         {-1, -2, 9},
         3,
         2,
         {5, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"the incoming program is recorded, not its replacement",
         {-1, 5, 9},
         {programChange(0, 5)},
         {-1, 5, 10},
         4,
         1,
         {10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"one channel only",
         {0, 0, 0},
         {programChange(3, 5), programChange(4, 5)},
         {3, 5, 1},
         2,
         1,
         {0, 0, 0, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"latest program per channel, judged by today's settings",
         {3, -1, 7},
         {programChange(3, 1), programChange(3, 2), programChange(15, 0x85)},
         {-1, -1, 3},
         3,
         0,
         {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}},
        {"program byte 0x85 recorded as it came",
         {0, 0, 0},
         {programChange(15, 0x85)},
         {0, -2, 0},
         4,
         0,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x85}},
    };
    uint32_t clock = 0x7FFFFFF0u;
    for (const auto& row : rows) {
        Host host;
        const Instance module = library.make(host);
        ASSERT_EQ(module.open(), 0) << row.what;
        module.writeSettings(row.before.channel, row.before.programIn, row.before.programOut);
        // The history arrives at clock 1, far from the host clock set below, so a resend that
        // reused an event's time would be caught.
        for (uint32_t word : row.history) module.midi(1, word);
        // Writing the variables sends nothing by itself; the resend comes with the announcement
        // through pinStatus.
        module.writeSettings(row.after.channel, row.after.programIn, row.after.programOut);

        host.clock = ++clock;
        host.requests.clear();
        module.pinStatus(row.pin, row.status);
        // Guards the access to the first element on the next line, since an assertion stops the
        // test where an expectation would go on.
        ASSERT_FALSE(host.requests.empty()) << row.what;
        EXPECT_EQ(host.requests[0].code, requestGetClock) << row.what << ": the clock is asked first";
        EXPECT_TRUE(carriesOnlyItsCode(host.requests[0])) << row.what;
        // One clock request and sixteen messages: the clock is asked once and shared by the whole
        // resend.
        EXPECT_EQ(host.requests.size(), 17u) << row.what;
        EXPECT_EQ(host.sent(), resendOf(row.programs, clock)) << row.what;
        for (const Request& request : host.requests) {
            EXPECT_EQ(request.binding, module.binding()) << row.what;
            EXPECT_EQ(request.floatBits, 0u) << row.what;
        }
        EXPECT_EQ(module.close(), 1) << row.what;
    }
}

TEST_F(LibraryTest, AStatusChangeOfAMidiPinOnlyAsksTheClock) {
    Host host;
    const Instance module = library.make(host);
    ASSERT_EQ(module.open(), 0);
    for (int32_t pin : {0, 1}) {
        host.requests.clear();
        module.pinStatus(pin, 1);
        // The clock is asked even though nothing is sent, so the request alone is no sign that a
        // resend follows.
        EXPECT_EQ(host.codes(), (std::vector<int32_t>{requestGetClock})) << "pin " << pin;
    }
    EXPECT_EQ(module.close(), 1);
}

// The settings are read through the variables at every message: writing a
// variable without an announcement changes the mapping of the next message.
TEST_F(LibraryTest, SettingsAreReadAfreshFromTheVariables) {
    Host host;
    const Instance module = library.make(host);
    ASSERT_EQ(module.open(), 0);
    for (int16_t out : {int16_t(1), int16_t(127), int16_t(0)}) {
        // With any channel and any program selected, program 50 is replaced in each round, so what
        // comes out is the value just written.
        module.writeSettings(-1, -1, out);
        host.requests.clear();
        module.midi(3, programChange(6, 50));
        EXPECT_EQ(host.sent(), (std::vector<Sent>{{1, programChange(6, uint32_t(out)), 3}})) << "out " << out;
    }
    EXPECT_EQ(module.close(), 1);
}

// ---------------------------------------------------------------------------
// Several instances

TEST_F(LibraryTest, InstancesKeepSeparateStateAndShareTheLists) {
    struct Row {
        int16_t channel, programIn, programOut;
        uint32_t forwarded;            // what programChange(2, 5) leaves as
        // The rows differ so that mixed-up state changes the result. The first maps only program
        // 5, so channel 2 sends 9 and the others their recorded 0. The last maps any program on
        // any channel, so all sixteen send 4.
        std::vector<uint32_t> resent;  // after that program change
    };
    const Row rows[] = {
        {-1, 5, 9, programChange(2, 9), {0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {2, -1, 3, programChange(2, 3), {0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0, 0, 0, programChange(2, 5), {0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {-1, -1, 4, programChange(2, 4), std::vector<uint32_t>(16, 4)},
    };
    constexpr size_t count = sizeof rows / sizeof rows[0];
    Host hosts[count];
    std::vector<Instance> modules;
    std::set<Address> bindings, objects, variables;
    // Each instance adds its three list addresses as one vector; a single list at another address
    // would make a second element.
    std::set<std::vector<Address>> listSets;
    for (size_t i = 0; i < count; ++i) {
        modules.push_back(library.make(hosts[i]));
        bindings.insert(modules[i].binding());
        objects.insert(modules[i].object());
        std::vector<Address> lists;
        for (int32_t pin = 2; pin <= 4; ++pin) {
            Record<32> record;
            ASSERT_EQ(modules[i].describePin(pin, record), 1);
            variables.insert(record.word(pinVariable));
            lists.push_back(record.word(pinChoiceList));
        }
        listSets.insert(lists);
    }
    EXPECT_EQ(bindings.size(), count);
    EXPECT_EQ(objects.size(), count);
    // Four instances with three settings each must give twelve different addresses.
    EXPECT_EQ(variables.size(), 3 * count);
    EXPECT_EQ(listSets.size(), 1u) << "every instance hands out the same three lists";

    // Open and configure all before any traffic, then interleave.
    for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(modules[i].open(), 0);
        modules[i].writeSettings(rows[i].channel, rows[i].programIn, rows[i].programOut);
        // Drops the requests made by open, so that the comparison after the traffic sees the
        // messages alone.
        hosts[i].requests.clear();
        // Resend clocks run from 100 to 103 and event clocks from 10 to 13, one per instance, so a
        // message delivered through the wrong one carries a telling time.
        hosts[i].clock = 100 + uint32_t(i);
    }
    // Separate loops send to each instance in turn before any of them resends, so state shared
    // between them would be overwritten by the time it is used.
    for (size_t i = 0; i < count; ++i) modules[i].midi(10 + uint32_t(i), programChange(2, 5));
    for (size_t i = 0; i < count; ++i) modules[i].pinStatus(4);
    for (size_t i = 0; i < count; ++i) {
        // The forwarded message comes first, then the resend in channel order. The clock request
        // in between does not appear, since sent lists messages only.
        std::vector<Sent> expected{{1, rows[i].forwarded, 10 + uint32_t(i)}};
        for (const Sent& sent : resendOf(rows[i].resent, 100 + uint32_t(i))) expected.push_back(sent);
        EXPECT_EQ(hosts[i].sent(), expected) << "instance " << i;
        for (const Request& request : hosts[i].requests)
            EXPECT_EQ(request.binding, modules[i].binding()) << "instance " << i;
    }
    // Closing one leaves the others working.
    EXPECT_EQ(modules[0].close(), 1);
    // Starts at 1 because instance 0 is already closed. A note-on passes unchanged under any
    // settings, so the same expectation serves the rest.
    for (size_t i = 1; i < count; ++i) {
        hosts[i].requests.clear();
        modules[i].midi(1, 0x00403C90);
        EXPECT_EQ(hosts[i].sent(), (std::vector<Sent>{{1, 0x00403C90, 1}})) << "instance " << i;
        EXPECT_EQ(modules[i].close(), 1) << "instance " << i;
    }
}

// ---------------------------------------------------------------------------
// Unloading and loading again

TEST_F(LibraryTest, NothingOfOneLoadReachesTheNext) {
    {
        // The block ends the life of the host, the instance and the record before the library is
        // unloaded, since the record holds addresses inside it.
        Host host;
        const Instance module = library.make(host);
        ASSERT_EQ(module.open(), 0);
        module.writeSettings(-1, -1, 33);
        // Leaves a mark on each channel: had the settings survived the reload, the later resend
        // would send 33, and had only the recorded programs survived, 77.
        for (uint32_t channel = 0; channel < 16; ++channel) module.midi(1, programChange(channel, 77));
        Record<32> record;
        ASSERT_EQ(module.describePin(3, record), 1);
        EXPECT_EQ(record.text(pinChoiceList), programInChoices);
        EXPECT_EQ(module.close(), 1);
    }
    ASSERT_TRUE(library.unload());
    // Another reference to the file would keep it mapped together with its data, and the reload
    // would then prove nothing about fresh state.
    EXPECT_EQ(GetModuleHandleA(Library::path().c_str()), nullptr) << "the loader really let go of the file";
    ASSERT_TRUE(library.reload());

    Record<28> properties;
    ASSERT_EQ(library.getModuleProperties(0, properties), 1);
    EXPECT_EQ(properties.text(0), "Tavrel");
    EXPECT_EQ(properties.word(20), 2070u);

    Host host;
    host.clock = 5;
    const Instance module = library.make(host);
    ASSERT_NE(module.binding(), 0u);
    EXPECT_TRUE(host.requests.empty());
    for (const PinRow& row : pinRows) {
        Record<32> record;
        ASSERT_EQ(module.describePin(row.index, record), 1) << row.name;
        EXPECT_EQ(record.text(pinName), row.name);
        if (row.list) {
            EXPECT_EQ(record.text(pinChoiceList), *row.list) << row.name;
            // No creation value or choice is -99, so a 0 afterwards must have come from the
            // library's variable.
            int16_t value = -99;
            std::memcpy(&value, pointerTo(record.word(pinVariable)), sizeof value);
            EXPECT_EQ(value, 0) << row.name << " holds its creation value, not the earlier load's";
        }
    }
    ASSERT_EQ(module.open(), 0);
    // The list was not cleared after creation, so this also shows that describing the pins asked
    // nothing.
    EXPECT_EQ(host.codes(), (std::vector<int32_t>{requestGetPinCount, requestProcessRoutineChanged}));
    // Creation values: channel 0, program 0 to 0, no program recorded.
    host.requests.clear();
    module.pinStatus(2);
    EXPECT_EQ(host.sent(), resendOf(std::vector<uint32_t>(16, 0), 5));
    host.requests.clear();
    // The first message matches the creation settings and is mapped from 0 to 0; the second is on
    // an unselected channel. Both leave as they came, for different reasons.
    module.midi(2, programChange(0, 0));
    module.midi(3, programChange(1, 0));
    EXPECT_EQ(host.sent(), (std::vector<Sent>{{1, programChange(0, 0), 2}, {1, programChange(1, 0), 3}}));
    EXPECT_EQ(module.close(), 1);
}

// ---------------------------------------------------------------------------
// Stack alignment

constexpr int stackOffsets[] = {4, 8, 12};

TEST(StackOffsetCall, TheThunkDeliversTheOffsetItIsGiven) {
    // Checks the test's own tool: if the thunk did not shift the stack as told, the comparison of
    // whole lives below would pass without testing anything. Offset 0 is included here although
    // the comparison does not use it.
    for (int offset : {0, 4, 8, 12}) {
        const uint32_t esp =
            CallPath::withStackOffset(offset).cdeclCall(addressOf(reinterpret_cast<const void*>(&e2eStackAtCall)), {});
        EXPECT_EQ(esp % 16, uint32_t(offset)) << "offset " << offset;
    }
}

// One life through every export and entry, written down as a transcript of
// answers, record contents and host requests.
std::string lifeThrough(CallPath path) {
    // Raw addresses stay out of the transcript, since they may differ from one load to the next; a
    // request's binding is written as self or OTHER. Without that, equal lives could not be
    // compared as text.
    std::ostringstream out;
    Library library(path);
    // This answer lacks "close: 1", so a failed load cannot pass as the reference.
    if (!library.loaded()) return "not loaded";
    const auto requestsOf = [&out](Host& host, Address binding) {
        for (const Request& r : host.requests)
            out << " req " << r.code << ',' << r.index << ',' << r.value << ',' << r.pointer << ',' << r.floatBits
                << (r.binding == binding ? " self" : " OTHER") << '\n';
        // Clearing after printing makes each request appear once, in the stage of the life that
        // caused it.
        host.requests.clear();
    };

    for (int32_t index : {0, 1}) {
        Record<28> properties;
        out << "properties " << index << ": " << library.getModuleProperties(index, properties);
        // At index 1 the text pointers are not written and hold the fill, so they must not be
        // followed.
        if (index == 0) out << ' ' << properties.text(0) << '|' << properties.text(4) << '|' << properties.text(8);
        out << ' ' << properties.word(12) << ' ' << properties.word(16) << ' ' << properties.word(20) << '\n';
    }
    Host host;
    // Unlike the event clocks 11 to 14, so messages of the resend can be told from forwarded ones
    // in the transcript.
    host.clock = 4242;
    out << "refused " << library.makeModule(0, 2, Host::callbackAddress(), host.handle()) << '\n';
    const Instance module = library.make(host);
    if (module.binding() == 0) return out.str() + "not created";
    // The answers to these calls are recorded, not judged. They exercise a float argument and a
    // code unlikely to be known at each stack offset.
    out << "dispatch 2: " << module.dispatch(codeSetSampleRate, 0, 0, 0, 48000.0f) << '\n';
    out << "dispatch 3: " << module.dispatch(codeSetBlockSize, 0, 256) << '\n';
    out << "dispatch 99: " << module.dispatch(99, 1, 2, 3, 4.0f) << '\n';
    // Runs one index past each end, so refused descriptions are part of the comparison. Where no
    // name was written, a dash stands in for the text.
    for (int32_t pin = -1; pin <= 5; ++pin) {
        Record<32> record;
        out << "pin " << pin << ": " << module.describePin(pin, record) << ' ' << record.word(pinDirection) << ' '
            << record.word(pinDataType) << ' ' << (record.word(pinName) != filledWord ? record.text(pinName) : "-");
        // Pins 0 and 1 have no default or list, and their pointers still hold the fill.
        if (pin >= 2 && pin <= 4) out << ' ' << record.text(pinDefault) << ' ' << record.text(pinChoiceList);
        out << '\n';
    }
    module.process();
    out << "open: " << module.open() << '\n';
    requestsOf(host, module.binding());
    module.process();
    module.midi(11, 0x00403C90);
    // Recorded under the creation settings, which leave channel 3 alone; the later resend maps
    // this program 5 to 9.
    module.midi(12, programChange(3, 5));
    module.midi(13, 0xAB0000F8);
    requestsOf(host, module.binding());
    module.writeSettings(-1, 5, 9);
    module.midi(14, programChange(3, 5));
    module.pinStatus(4, 1);
    requestsOf(host, module.binding());
    for (uint32_t reason : {uint32_t(DLL_THREAD_ATTACH), uint32_t(DLL_THREAD_DETACH)})
        out << "entry routine " << reason << ": " << path.stdcall3(library.entryRoutine(), library.base(), reason, 0)
            << '\n';
    out << "close: " << module.close() << '\n';
    // Prints whatever close asked of the host, so a request made only at some stack offset would
    // show as a difference.
    requestsOf(host, module.binding());
    out << "unloaded: " << library.unload() << '\n';
    return out.str();
}

TEST(StackAlignment, AWholeLifeGoesTheSameAtEveryStackOffset) {
    const std::string reference = lifeThrough(CallPath::direct());
    // The reference itself must be a full life, or the comparison proves nothing.
    ASSERT_NE(reference.find("close: 1"), std::string::npos) << reference;
    // This line is the resend on channel 3: 2499 is 0x09C3, program 9 on that channel, sent to pin
    // 1 at the host's clock 4242. Finding it shows that settings, history and clock all took part.
    ASSERT_NE(reference.find("req 4,1,2499,4242"), std::string::npos) << reference;
    // Offset 0 is not among these. A 32-bit Windows caller guarantees only 4-byte alignment, so
    // code that counted on 16 bytes for its locals could fail at one of them.
    for (int offset : stackOffsets)
        EXPECT_EQ(lifeThrough(CallPath::withStackOffset(offset)), reference) << "stack offset " << offset;
}

}  // namespace
}  // namespace e2e
