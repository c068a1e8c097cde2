// Standard MIDI File reading and writing on byte buffers.
//
// The host reads a file, hands every channel message to a module, replaces
// it with what the module answers and writes the song back. Everything here
// works on memory only; opening and reading files is the caller's business.
//
// A read (File, TrackCursor, Merge) parses the caller's buffer in place and
// hands out one event at a time as a small record whose sysex and meta
// payloads point into that buffer; the Writer appends bytes per track as
// events come. What either allocates is bounded by the size of the file,
// whatever the file declares.
//
// Real files bend the format in ways common readers forgive. A lenient read
// (the default of ReadOptions) accepts each of these and reports it as one
// warning naming the byte offset of its first occurrence:
// - running status after a sysex or meta event: the status before them is
//   carried over them (the format says they cancel it);
// - a track without End of Track: it ends at its last event;
// - a zero-length track chunk: an empty track;
// - bytes after the last chunk that do not make a chunk: ignored;
// - events after End of Track: kept in order, and the track ends once, after
//   the last of them;
// - more track chunks than the header counts: all are read (a format 0 file
//   with more than one becomes format 1);
// - a second file header after the first file's tracks (two files joined, as
//   some song packages ship them): the first file is read, and what follows
//   the second header is left out;
// - a RIFF "RMID" wrapper: the Standard MIDI File in its "data" chunk is read,
//   the wrapper's other chunks are named in the warning and not kept.
// - a tempo of 0 or a time signature of 0 beats: dropped, as timing that
//   cannot be followed; the one before it holds.
// A strict read refuses each of them with the error it gave before lenient
// reading existed. Every other malformed input is an error in both modes.
#ifndef HOST_MIDI_FILE_H
#define HOST_MIDI_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace smf {

enum class EventKind : uint8_t { channel, sysex, meta };

// The meta event types that shape a song rather than annotate it.
inline constexpr uint8_t metaEndOfTrack = 0x2F;
inline constexpr uint8_t metaTempo = 0x51;          // microseconds per quarter note, 3 bytes big-endian
inline constexpr uint8_t metaTimeSignature = 0x58;  // beats per bar, the beat as a power of 2, ...

namespace detail {
// Channel message length, status included, by the status byte's high nibble.
inline constexpr uint8_t messageLengths[16] = {0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 3, 3, 2, 2, 3, 0};

// One value per status byte, chosen by the length of its channel message:
// three bytes, two, or no channel status at all.
template <class Value>
struct ByStatus {
    Value of[256];
};
template <class Value>
constexpr ByStatus<Value> byLength(Value three, Value two, Value none) {
    ByStatus<Value> table{};
    for (unsigned status = 0; status < 256; ++status) {
        const uint8_t length = messageLengths[status >> 4];
        table.of[status] = length == 3 ? three : length == 2 ? two : none;
    }
    return table;
}

// The bits of a message word with its status bit 7 flipped that must all be
// clear for it to be a channel message: the data bytes' top bits for a
// channel status, every bit for any other status (whose flipped word always
// has one of bit 7 or bits 4-6 set). One look-up decides a word.
inline constexpr ByStatus<uint32_t> channelMasks = byLength<uint32_t>(0x808000u, 0x8000u, 0xFFFFFFFFu);

// Which of the two bytes after the status, read as one 16-bit value (the
// first low), a channel message holds.
inline constexpr ByStatus<uint16_t> dataBytes = byLength<uint16_t>(0xFFFF, 0x00FF, 0);
// A word's mask, zero where the word is a channel message.
inline uint32_t channelWordFaults(uint32_t word) { return (word ^ 0x80u) & channelMasks.of[word & 0xFF]; }
}  // namespace detail

// Bytes owned by someone else: the input buffer, for everything a read hands out.
struct ByteView {
    const uint8_t* data = nullptr;
    std::size_t size = 0;
};

// An error that ends a read or a write, or a warning about a file read anyway.
struct Diagnostic {
    std::size_t offset = 0;  // from the start of the buffer
    std::string message;     // short, lower case; empty for "no error"
    std::string text() const { return "byte " + std::to_string(offset) + ": " + message; }
};

struct ReadOptions {
    bool strict = false;  // refuse the irregular files listed above
};

// A division with bit 15 set counts SMPTE frames: minus the frames per
// second in its high byte, ticks per frame in its low. The frame rates there
// are 24, 25, 29 (30 drop-frame, 29.97 frames a second) and 30.
inline int smpteFrameRate(uint16_t division) { return -static_cast<int>(static_cast<int8_t>(division >> 8)); }
inline bool isSmpteFrameRate(int framesPerSecond) {
    return framesPerSecond == 24 || framesPerSecond == 25 || framesPerSecond == 29 || framesPerSecond == 30;
}

// One event as a read hands it out. No End of Track: that is TrackCursor::endTick.
struct TrackEvent {
    uint32_t tick = 0;   // absolute, from the start of the track
    uint8_t status = 0;  // 0x80-0xEF channel message (running status expanded), 0xF0 or 0xF7 sysex, 0xFF meta
    uint8_t data1 = 0;   // channel: first data byte
    uint8_t data2 = 0;   // channel: second data byte, 0 for program change and channel pressure
    // Meta: its type byte. Channel: 1 where the file left the status byte
    // out (running status), else 0, so that a write can do the same.
    uint8_t type = 0;
    ByteView payload;  // sysex and meta: the bytes after the length, in the input buffer

    EventKind kind() const {
        return status < 0xF0 ? EventKind::channel : status == 0xFF ? EventKind::meta : EventKind::sysex;
    }
    // A channel message that came under running status.
    bool omittedStatus() const { return status < 0xF0 && type != 0; }
    // Channel: the message word a module exchanges (see toWord). Where the
    // bytes lie in memory as in the word, one load: type is 0 for a channel
    // message, and masked off anyway.
    uint32_t word() const {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        uint32_t bytes;
        std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(this) + offsetof(TrackEvent, status), sizeof bytes);
        return bytes & 0xFFFFFFu;
#else
        return status | uint32_t(data1) << 8 | uint32_t(data2) << 16;
#endif
    }
};

// word() reads the four bytes from status on as one.
static_assert(offsetof(TrackEvent, data1) == offsetof(TrackEvent, status) + 1 &&
                  offsetof(TrackEvent, data2) == offsetof(TrackEvent, status) + 2 &&
                  offsetof(TrackEvent, type) == offsetof(TrackEvent, status) + 3,
              "the bytes of a message lie together");

class File;

// Walks one track chunk, event by event, in file order (which is tick order).
// Refers to the buffer and to the File it came from; both must outlive it.
class TrackCursor {
public:
    // The next event; false at the end of the track or at an error.
    bool next(TrackEvent& event);
    bool failed() const { return !error_.message.empty(); }
    const Diagnostic& error() const { return error_; }
    // Once next() answered false without an error: the tick of the track's
    // End of Track, or of its last event when it has none.
    uint32_t endTick() const { return tick_; }
    std::size_t track() const { return track_; }

private:
    friend class File;
    struct Notes;

    bool nextSlowly(TrackEvent& event);
    bool finish();
    bool fail(const uint8_t* at, std::string message);
    bool readVlq(uint32_t& value);
    bool readPayload(const char* what, ByteView& payload);
    void note(const uint8_t* at, int kind);

    const uint8_t* base_ = nullptr;  // the start of the buffer, for offsets
    const uint8_t* pos_ = nullptr;
    const uint8_t* end_ = nullptr;
    Notes* notes_ = nullptr;
    std::size_t track_ = 0;
    uint32_t tick_ = 0;
    uint8_t runningStatus_ = 0;
    // The running status next() may use inline: runningStatus_, or 0 where
    // a message without status takes the slow way (none yet, or after a
    // sysex or meta event).
    uint8_t quickRunning_ = 0;
    bool strict_ = false;
    bool afterSysexOrMeta_ = false;  // since the last channel message
    bool sawEnd_ = false;
    bool done_ = false;
    // Ticks since the last event that End of Track events skipped over: an
    // event after them must still be writable after that event.
    uint32_t skippedSinceEvent_ = 0;
    Diagnostic error_;
};

// Inline for the common case: a delta time of one or two bytes and a whole
// channel message, with or without running status. Everything else, errors
// and irregularities included, is read the slow way.
inline bool TrackCursor::next(TrackEvent& event) {
    const uint8_t* p = pos_;
    if (end_ - p < 5) return nextSlowly(event);
    uint32_t delta = *p++;
    if (delta >= 0x80) {
        if (*p >= 0x80) return nextSlowly(event);
        delta = (delta & 0x7F) << 7 | *p++;
    }
    uint8_t status = *p;
    uint32_t omitted = 0;  // in the type byte's place
    if (status < 0x80) {
        status = quickRunning_;  // as it was: nothing to store
        if (status == 0) return nextSlowly(event);
        omitted = 1u << 24;
    } else if (status >= 0xF0) {
        return nextSlowly(event);
    } else {
        // Stored before the data bytes are checked: a bad one fails the walk.
        ++p;
        runningStatus_ = status;
        quickRunning_ = status;
        afterSysexOrMeta_ = false;
    }
    // Both bytes after the status are in the chunk (5 bytes were left), the
    // second kept only for a message of three.
    const uint32_t keep = detail::dataBytes.of[status];
    const uint32_t data = (p[0] | uint32_t(p[1]) << 8) & keep;
    const uint32_t tick = tick_ + delta;
    if ((data & 0x8080) != 0 || tick < tick_) return nextSlowly(event);
    pos_ = p + 1 + (keep >> 15);
    tick_ = tick;
    event.tick = tick;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // status, data1, data2 and type in one store
    const uint32_t bytes = status | data << 8 | omitted;
    std::memcpy(reinterpret_cast<unsigned char*>(&event) + offsetof(TrackEvent, status), &bytes, sizeof bytes);
#else
    event.status = status;
    event.data1 = static_cast<uint8_t>(data);
    event.data2 = static_cast<uint8_t>(data >> 8);
    event.type = static_cast<uint8_t>(omitted >> 24);
#endif
    event.payload = ByteView();
    return true;
}

// A chunk after the header, in file order: a track, or one the reader does
// not know, which a write copies after the last track (readers that take a
// file's tracks one after another from its header stumble over anything else
// between them).
struct Chunk {
    char id[4];
    std::size_t offset;  // of its id
    ByteView body;
    std::size_t track;  // index among the tracks for an MTrk chunk, else npos
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

// A file's header and chunk layout, found without reading the events; the
// tracks are read through cursors. Copies share what cursors note for
// warnings(); a cursor stays valid while the File or a copy of it lives.
class File {
public:
    static File open(const uint8_t* bytes, std::size_t size, ReadOptions options = {});
    static File open(const std::vector<uint8_t>& bytes, ReadOptions options = {}) {
        return open(bytes.data(), bytes.size(), options);
    }
    // The File points into the buffer: a temporary one would be gone at once.
    static File open(std::vector<uint8_t>&& bytes, ReadOptions options = {}) = delete;

    // After an error, the tracks before it can still be walked.
    bool ok() const { return error_.message.empty(); }
    const Diagnostic& error() const { return error_; }

    uint16_t format() const { return format_; }
    // The raw header word: ticks per quarter note when bit 15 is clear, else
    // a negative frame rate in the high byte and ticks per frame in the low.
    uint16_t division() const { return division_; }
    std::size_t trackCount() const { return tracks_.size(); }
    const std::vector<Chunk>& chunks() const { return chunks_; }

    TrackCursor track(std::size_t index) const;

    // What the header and chunk layout showed, then what cursors found in
    // the tracks so far (a track walked twice counts once), by offset; one
    // per kind of irregularity, at its first occurrence, with a count.
    std::vector<Diagnostic> warnings() const;

private:
    friend class TrackCursor;
    class Scanner;

    const uint8_t* base_ = nullptr;
    uint16_t format_ = 0;
    uint16_t division_ = 0;
    bool strict_ = false;
    std::vector<Chunk> chunks_;
    std::vector<ByteView> tracks_;                            // the bodies of the MTrk chunks
    std::shared_ptr<std::vector<TrackCursor::Notes>> notes_;  // one per track, filled by cursors
    std::vector<Diagnostic> layoutWarnings_;
    Diagnostic error_;
};

// The events of all tracks of a format 0 or 1 file in one timeline: by tick,
// equal ticks in track order, each track's in file order. A k-way merge of
// the track cursors, so nothing is sorted or held beyond one event per track:
// a tournament tree (a heap that holds the loser of each match), which takes
// one comparison per level to replace the event handed out. (Format 2 tracks
// are independent patterns: walk each with File::track.)
class Merge {
public:
    explicit Merge(const File& file);
    // The next event and the index of its track; false after the last one or at an error.
    bool next(TrackEvent& event, std::size_t& track) {
        const TrackEvent* const head = next(track);
        if (head) event = *head;
        return head != nullptr;
    }
    // The same in place: the event, valid until the next call; null after
    // the last one or at an error.
    const TrackEvent* next(std::size_t& track);
    // The same once next() has handed out an event, spared the test.
    const TrackEvent* following(std::size_t& track);
    bool failed() const { return failedTrack_ != npos; }
    const Diagnostic& error() const { return lanes_[failedTrack_].cursor.error(); }
    // A track's cursor, for its endTick() once it is done.
    const TrackCursor& cursor(std::size_t track) const { return lanes_[track].cursor; }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    static constexpr uint64_t done = ~uint64_t(0);
    static uint64_t key(uint32_t tick, std::size_t track) { return uint64_t(tick) << 32 | uint64_t(track); }
    void replay(std::size_t track, uint64_t key);
    const TrackEvent* handOut(std::size_t& track);
    bool advanceSlowly(std::size_t track);

    // A track's cursor beside its next event, found from one index.
    struct Lane {
        TrackCursor cursor;
        TrackEvent head;
    };
    std::vector<Lane> lanes_;
    // A key per track: the next event's tick in the high half, the track in
    // the low (so ties go to the lower track), or done. Over the tracks,
    // padded to a power of two, the loser of each match: [n] for node n, the
    // children of n being 2n and 2n + 1 and the tracks the leaves; [0] the
    // winner.
    std::vector<uint64_t> tree_;
    std::size_t leaves_ = 0;    // tree_.size(), kept apart from the vector for the replay
    std::size_t taken_ = npos;  // the track whose head next() handed out last
    std::size_t failedTrack_ = npos;
};

// The track's key changed: its matches are played again on the way up, from
// its leaf. Which side wins is as good as random, so the winner is picked by
// conditional moves (GCC makes them of these selections, where it turns a
// min and max into a branch): a mispredicted branch costs more.
inline void Merge::replay(std::size_t track, uint64_t key) {
    uint64_t* const tree = tree_.data();
    for (std::size_t node = (leaves_ + track) / 2; node > 0; node /= 2) {
        const uint64_t other = tree[node];
        const bool stays = other < key;  // the stored key wins and goes on up
        tree[node] = stays ? key : other;
        key = stays ? other : key;
    }
    tree[0] = key;
}

// Inline, as the play loop's every step. A track whose next event has the
// tick of the one handed out keeps the same key, so it is still the winner
// and no match is played again: a chord, a controller with its note.
inline const TrackEvent* Merge::next(std::size_t& track) { return taken_ != npos ? following(track) : handOut(track); }

// The track handed out last moves on to its next event. (Once its cursor is
// done, it answers false again: taken_ can stay.)
inline const TrackEvent* Merge::following(std::size_t& track) {
    const std::size_t t = taken_;
    Lane& lane = lanes_.data()[t];
    const uint32_t before = lane.head.tick;
    if (lane.cursor.next(lane.head)) {
        if (lane.head.tick == before) {
            track = t;
            return &lane.head;
        }
        replay(t, key(lane.head.tick, t));
    } else if (!advanceSlowly(t)) {
        return nullptr;
    }
    return handOut(track);
}

inline const TrackEvent* Merge::handOut(std::size_t& track) {
    const uint64_t top = tree_[0];
    if (top == done) return nullptr;
    const std::size_t t = static_cast<std::size_t>(top & 0xFFFFFFFFu);
    track = t;
    taken_ = t;
    return &lanes_.data()[t].head;
}

// Writes a Standard MIDI File as events come: bytes appended per track, in
// blocks, so memory follows the output. Each track's events must come in tick
// order; they are not sorted. Minimal delta times, a full status byte on every
// channel message but where the caller lets it go without (running status:
// the message follows a channel message of the same status in its track, as
// a strict read takes it), sysex and meta as given, one End of Track last in
// each track. Channel words are trusted: check a module's with isChannelWord where
// it becomes an event. A write that cannot be done (a tick before the
// previous one of its track, a delta time beyond 0x0FFFFFFF, a payload beyond
// 0x0FFFFFFF bytes, an unusable header) keeps the first reason in error().
class Writer {
public:
    // An unknown format, format 0 without exactly one track, more than 65535
    // tracks or an unusable division is an error at once; events for tracks
    // below 65536 are then taken and dropped.
    Writer(uint16_t format, uint16_t division, std::size_t tracks);
    // The file's header, its track count and its unknown chunks after the
    // last track, in their order (by reference: the buffer must outlive the
    // writer). Each track's first block is sized after its input chunk.
    explicit Writer(const File& file);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // A word for which isChannelWord holds; what lies past its length is not
    // written. mayRun: without its status byte where running status allows
    // (see above), as the input had it.
    void channel(std::size_t track, uint32_t tick, uint32_t word, bool mayRun = false);
    // The same for a word from elsewhere, in the common case only, so that
    // it never allocates or throws: written when isChannelWord holds and the
    // block has room for a delta time of one or two bytes; else nothing is
    // written and the answer says why. One look at the status for both.
    enum class Quick { written, notChannelWord, needsChannel };  // needsChannel: call channel()
    Quick channelQuickly(std::size_t track, uint32_t tick, uint32_t word, bool mayRun = false);
    void sysex(std::size_t track, uint32_t tick, uint8_t lead, ByteView payload);  // lead 0xF0 or 0xF7
    void meta(std::size_t track, uint32_t tick, uint8_t type, ByteView payload);   // not End of Track
    void copy(std::size_t track, const TrackEvent& event);                         // running status as the event came
    // End of Track no earlier than tick (and never before the track's last event).
    void endAt(std::size_t track, uint32_t tick);
    // A chunk of another kind, written before track `beforeTrack` (after the
    // last one when it is the track count), after chunks placed there before.
    void chunk(const char id[4], ByteView body, std::size_t beforeTrack);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    std::size_t size() const;  // of the whole file finish() produces

    // Hands the whole file to sink piece by piece; false on an error or when
    // sink answers false. Can be repeated; adds nothing to the tracks.
    bool finish(const std::function<bool(const uint8_t*, std::size_t)>& sink);
    std::vector<uint8_t> bytes();  // empty on an error

private:
    struct Block {
        std::unique_ptr<uint8_t[]> data;
        std::size_t used;
    };
    struct Out {
        std::vector<Block> blocks;
        uint8_t* cur = nullptr;  // in the last block
        uint8_t* end = nullptr;
        std::size_t full = 0;        // bytes in the blocks before the last
        std::size_t firstBlock = 0;  // its size; 0 for the smallest
        uint32_t last = 0;           // tick of the last event
        uint32_t running = 0;        // the last event's status when it is a channel message, else 0
        uint32_t endTick = 0;
        std::size_t size() const { return blocks.empty() ? 0 : full + std::size_t(cur - blocks.back().data.get()); }
    };
    struct Placed {
        char id[4];
        ByteView body;
        std::size_t beforeTrack;
    };

    void channelSlowly(std::size_t track, uint32_t tick, uint32_t word, bool mayRun);
    // A delta time below 0x4000 and a message of length bytes, with 5 bytes of room.
    static void putQuickly(Out& out, uint32_t tick, uint32_t delta, uint32_t word, uint32_t length, bool mayRun);
    bool advance(std::size_t track, Out& out, uint32_t tick);
    void badTick(std::size_t track, const Out& out, uint32_t tick);
    void withPayload(std::size_t track, uint32_t tick, const uint8_t* head, std::size_t headSize, ByteView payload);
    static void grow(Out& out, std::size_t need);
    uint32_t endOfTrackTick(std::size_t track);
    void fail(std::string reason);

    uint16_t format_;
    uint16_t division_;
    std::vector<Out> out_;
    std::vector<Placed> placed_;
    std::string error_;
};

// Inline for the common case: a delta time of one or two bytes and room in
// the block.
inline void Writer::channel(std::size_t track, uint32_t tick, uint32_t word, bool mayRun) {
    Out& out = out_[track];
    const uint32_t delta = tick - out.last;  // a tick before the last wraps to a large delta
    if (delta >= 0x4000 || out.end - out.cur < 5) return channelSlowly(track, tick, word, mayRun);
    putQuickly(out, tick, delta, word, detail::messageLengths[(word >> 4) & 0x0F], mayRun);
}

inline void Writer::putQuickly(Out& out, uint32_t tick, uint32_t delta, uint32_t word, uint32_t length, bool mayRun) {
    uint8_t* cur = out.cur;
    if (delta >= 0x80) *cur++ = static_cast<uint8_t>(0x80 | delta >> 7);
    // Without its status, the message is its data bytes: the word shifted down one byte.
    const uint32_t status = word & 0xFF;
    const uint32_t omitted = mayRun && status == out.running;
    out.running = status;
    word >>= omitted * 8;
    length -= omitted;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The delta's last byte and the message's three in one store (the word's
    // top byte shifts out; what lies past the length is written over next).
    const uint32_t bytes = (delta & 0x7F) | word << 8;
    std::memcpy(cur, &bytes, sizeof bytes);
#else
    cur[0] = static_cast<uint8_t>(delta & 0x7F);
    cur[1] = static_cast<uint8_t>(word);
    cur[2] = static_cast<uint8_t>(word >> 8);
    cur[3] = static_cast<uint8_t>(word >> 16);
#endif
    out.cur = cur + 1 + length;
    out.last = tick;
}

inline Writer::Quick Writer::channelQuickly(std::size_t track, uint32_t tick, uint32_t word, bool mayRun) {
    const uint32_t mask = detail::channelMasks.of[word & 0xFF];
    if (((word ^ 0x80u) & mask) != 0) return Quick::notChannelWord;
    const uint32_t length = 2 + (mask >> 23);  // bit 23 is in the mask of a message of three bytes
    Out& out = out_[track];
    const uint32_t delta = tick - out.last;
    if (delta >= 0x4000 || out.end - out.cur < 5) return Quick::needsChannel;
    putQuickly(out, tick, delta, word, length, mayRun);
    return Quick::written;
}

// Total length of a channel message, status included: 3, or 2 for program
// change (0xCn) and channel pressure (0xDn). 0 for anything but 0x80-0xEF.
inline std::size_t channelMessageLength(uint8_t status) { return detail::messageLengths[status >> 4]; }

// Whether a module's word is a channel message a file can hold: status
// 0x80-0xEF and every data byte the message uses below 0x80. Bytes past the
// message's length do not count, as a module need not clear them; a data byte
// with bit 7 is refused, since masking it would invent a different message.
inline bool isChannelWord(uint32_t word) { return detail::channelWordFaults(word) == 0; }

// Such a word as a file holds the message: the bytes past its length cleared.
inline uint32_t channelMessageWord(uint32_t word) {
    return word & (0xFFu | uint32_t(detail::dataBytes.of[word & 0xFF]) << 8);
}

}  // namespace smf

#endif
