/*
 * Reads Standard MIDI Files, merges their tracks in time order and writes them again. File::open
 * has Scanner check the chunk layout and keep views into the caller's bytes, which must therefore
 * stay alive; events are decoded later, by a TrackCursor for each track. Faults that a lenient
 * read forgives go into notes shared by the cursors of a track, so File::warnings knows of them
 * only once the track has been walked. Writer gathers each track in blocks and holds on to its
 * first error, and finish checks everything before it hands the chunks to the sink.
 */
#include "host/midi/midi_file.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <numeric>

namespace smf {

namespace {

// The largest value four 7-bit groups hold; longer quantities are not SMF.
constexpr uint32_t maxVlq = 0x0FFFFFFF;

// The header stores the number of tracks in 16 bits.
constexpr std::size_t maxTracks = 0xFFFF;

using detail::messageLengths;

std::string hexByte(uint8_t value) {
    const char* digits = "0123456789ABCDEF";
    std::string text = "0x";
    text += digits[value >> 4];
    text += digits[value & 0x0F];
    return text;
}

// Empty when the division gives the host a usable time base; a zero tick
// size or an unknown frame rate would leave tick timing undefined.
std::string checkDivision(uint16_t division) {
    // The top bit chooses between two meanings: clear, the whole value is ticks per quarter note;
    // set, the high byte gives the frame rate and the low byte the ticks per frame. 0xE728 is of
    // the second kind, with 0x28 = 40 ticks per frame.
    if ((division & 0x8000) == 0) {
        if (division == 0) return "zero ticks per quarter note";
        return {};
    }
    const int frameRate = smpteFrameRate(division);
    if (!isSmpteFrameRate(frameRate)) return "unknown smpte frame rate " + std::to_string(frameRate);
    if ((division & 0xFF) == 0) return "zero ticks per frame";
    return {};
}

// Empty when a writer can put this header in a file.
std::string checkHeader(uint16_t format, uint16_t division, std::size_t tracks) {
    // File's scanner refuses the same formats and track counts, so a file that was opened can be
    // given to a Writer. Format 1 or 2 with no tracks passes.
    if (format > 2) return "unknown format " + std::to_string(format);
    if (format == 0 && tracks != 1) return "format 0 with " + std::to_string(tracks) + " tracks";
    if (tracks > maxTracks) return "more than 65535 tracks";
    return checkDivision(division);
}

// MIDI chunks store numbers with the high byte first, RIFF chunks with the low byte first, hence
// the two readers. The bytes are widened before the shift: as an int, a top byte of 0x80 or more
// would reach the sign bit.
uint32_t readBe32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint16_t readBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t readLe32(const uint8_t* p) {
    return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
}

// Chunk ids are four printable ASCII characters; anything else after the
// last chunk is padding or garbage, not a chunk of a kind we do not know.
bool printableId(const uint8_t* id) {
    for (int i = 0; i < 4; ++i)
        if (id[i] < 0x20 || id[i] > 0x7E) return false;
    return true;
}

std::string quotedId(const uint8_t* id) {
    std::string text = "'";
    // Bytes that cannot be printed are spelled out, so that a message stays readable: A, B, 0, C
    // gives 'AB0x00C'.
    for (int i = 0; i < 4; ++i) text += (id[i] >= 0x20 && id[i] <= 0x7E) ? std::string(1, char(id[i])) : hexByte(id[i]);
    return text + "'";
}

std::string plural(std::size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Writes value as a variable-length quantity; value <= maxVlq.
uint8_t* putVlq(uint8_t* out, uint32_t value) {
    if (value < 0x80) {
        *out++ = static_cast<uint8_t>(value);
        return out;
    }
    // Four groups hold 28 bits, which is why a larger value must not come here: it would write
    // past the array.
    uint8_t groups[4];
    int count = 0;
    // The groups come out lowest first and are written highest first, with the top bit set on all
    // but the last. 200 splits into 0x48 and 1, and is written as 81 48.
    do {
        groups[count++] = value & 0x7F;
        value >>= 7;
    } while (value != 0);
    while (count > 1) *out++ = groups[--count] | 0x80;
    *out++ = groups[0];
    return out;
}

// Not a comparison in place: where size_t has 32 bits, the compiler calls
// that one always false.
bool beyond32Bits(uint64_t value) { return value > 0xFFFFFFFFu; }

// Must agree with putVlq, since Writer::size adds up lengths before they are written.
std::size_t vlqSize(uint32_t value) { return value < 0x80 ? 1 : value < 0x4000 ? 2 : value < 0x200000 ? 3 : 4; }

// What a lenient read forgives inside a track, counted per track.
enum TrackNote {
    // These values index the arrays in TrackCursor::Notes, and trackNoteKinds, kept last, is their
    // size. A new kind also needs its message in File::warnings.
    runningStatusAcross,
    eventsAfterEnd,
    missingEnd,
    emptyTrack,
    zeroTempo,
    zeroNumerator,
    trackNoteKinds
};

}  // namespace

// What was forgiven in one track: how often each kind came up and where it did first. The cursors
// that File::track makes for the same track share one of these.
struct TrackCursor::Notes {
    // Offsets below this were noted by an earlier walk of the same track.
    std::size_t walked = 0;
    uint32_t count[trackNoteKinds] = {};
    std::size_t first[trackNoteKinds] = {};
};

// ---- Reading a track

bool TrackCursor::fail(const uint8_t* at, std::string message) {
    // Offsets count from the first byte given to File::open, so they include a RIFF wrapper if
    // there is one.
    error_.offset = static_cast<std::size_t>(at - base_);
    error_.message = std::move(message);
    done_ = true;
    pos_ = end_;  // so that next() takes the slow way, which answers false
    return false;
}

void TrackCursor::note(const uint8_t* at, int kind) {
    const std::size_t offset = static_cast<std::size_t>(at - base_);
    // Keeps a second walk from counting the same faults again: after a note at offset 50, walked
    // is 51, and another cursor that meets offset 50 returns here. It relies on a walk noting its
    // faults in rising order of offset.
    if (offset < notes_->walked) return;
    notes_->walked = offset + 1;
    if (notes_->count[kind]++ == 0) notes_->first[kind] = offset;
}

// The answer is false at a normal end as well as after an error; callers tell the two apart by
// asking whether the cursor failed.
bool TrackCursor::finish() {
    done_ = true;
    if (!sawEnd_) {
        if (strict_) return fail(end_, "missing end of track");
        note(end_, missingEnd);
    }
    return false;
}

bool TrackCursor::readVlq(uint32_t& value) {
    // Errors point at the first byte of the quantity, not at the byte where reading stopped.
    const uint8_t* const start = pos_;
    uint32_t accumulated = 0;
    // Four bytes at most: a fourth that still has its top bit set is an error. 81 48 gives 1 and
    // then (1 << 7) | 0x48 = 200.
    for (int i = 0; i < 4; ++i) {
        if (pos_ == end_) return fail(start, "truncated variable-length quantity");
        const uint8_t byte = *pos_++;
        accumulated = (accumulated << 7) | (byte & 0x7F);
        if (byte < 0x80) {
            value = accumulated;
            return true;
        }
    }
    return fail(start, "bad variable-length quantity");
}

// A length and its payload, which must end inside the chunk.
bool TrackCursor::readPayload(const char* what, ByteView& payload) {
    const uint8_t* const lengthAt = pos_;
    uint32_t length = 0;
    if (!readVlq(length)) return false;
    // The length is compared with the bytes left, so no pointer past the chunk is ever formed.
    if (length > static_cast<std::size_t>(end_ - pos_))
        return fail(lengthAt, std::string(what) + " length past end of chunk");
    // A view into the file's bytes, not a copy; it is valid as long as they are.
    payload.data = pos_;
    payload.size = length;
    pos_ += length;
    return true;
}

// A tempo of 0 would stop time and a time signature of no beats has no bars:
// the note that such an event is, or -1 for any other.
static int unusableTiming(const TrackEvent& event) {
    const ByteView& p = event.payload;
    // A payload too short to hold the value is not judged here, and the event passes as an
    // ordinary one.
    if (event.type == metaTempo && p.size >= 3 && (p.data[0] | p.data[1] | p.data[2]) == 0) return zeroTempo;
    if (event.type == metaTimeSignature && p.size >= 1 && p.data[0] == 0) return zeroNumerator;
    return -1;
}

// On locals: stores into the event's bytes could alias the cursor's fields
// and would make the compiler reload them.
bool TrackCursor::nextSlowly(TrackEvent& event) {
    // The loop goes round again only after an event that is dropped, an End of Track or an
    // unusable timing event. The ticks of dropped events still count, so what follows keeps its
    // place in time.
    if (done_) return false;
    const uint8_t* p = pos_;
    const uint8_t* const end = end_;
    uint32_t tick = tick_;
    for (;;) {
        if (p == end) {
            pos_ = p;
            tick_ = tick;
            return finish();
        }
        const uint8_t* const deltaAt = p;
        uint32_t delta = *p++;
        // A delta of one byte is finished here; a longer one is read again from its first byte by
        // readVlq, which works on pos_ and not on the local p.
        if (delta >= 0x80) {
            pos_ = deltaAt;
            if (!readVlq(delta)) return false;
            p = pos_;
        }
        // Asked by subtraction, since the sum itself would wrap and look like a small tick.
        if (delta > UINT32_MAX - tick) return fail(deltaAt, "tick beyond 32 bits");
        tick += delta;
        if (p == end) return fail(p, "truncated event");
        // Dropping an End of Track between two events joins their delta times
        // (each at most maxVlq, so the sum cannot wrap).
        const uint32_t joined = skippedSinceEvent_ + delta;
        if (joined > maxVlq)
            return fail(deltaAt, "event after end of track: delta time from the event before it beyond 0x0FFFFFFF");
        skippedSinceEvent_ = 0;

        uint8_t status = *p;
        // Status bytes have the top bit set. A byte without it is already the first data byte, so
        // p stays where it is and the status is the last one remembered.
        const bool omitted = status < 0x80;
        if (omitted) {
            // A strict read comes here after a sysex or meta event too, because it sets
            // runningStatus_ to 0 there.
            if (runningStatus_ == 0) return fail(p, "running status without a previous status");
            if (afterSysexOrMeta_) note(p, runningStatusAcross);
            status = runningStatus_;
        } else {
            ++p;
        }

        if (status < 0xF0) {
            if (p == end) return fail(p, "truncated event");
            const uint8_t data1 = *p;
            if (data1 >= 0x80) return fail(p, "bad data byte " + hexByte(data1));
            ++p;
            uint8_t data2 = 0;
            // The length counts the status byte, so 3 means two data bytes. For shorter messages
            // data2 stays 0.
            if (messageLengths[status >> 4] == 3) {
                if (p == end) return fail(p, "truncated event");
                data2 = *p;
                if (data2 >= 0x80) return fail(p, "bad data byte " + hexByte(data2));
                ++p;
            }
            pos_ = p;
            tick_ = tick;
            runningStatus_ = status;
            quickRunning_ = status;
            afterSysexOrMeta_ = false;
            event.tick = tick;
            event.status = status;
            event.data1 = data1;
            event.data2 = data2;
            // For channel messages type has no meaning of its own and tells whether the status
            // byte was left out in the file. Writer::copy uses this to decide if it may leave it
            // out as well.
            event.type = omitted;
            event.payload = ByteView();
            return true;
        }

        // An omitted status is always a channel status, so what arrives here was read from the
        // file and stands at p - 1.
        if (status != 0xF0 && status != 0xF7 && status != 0xFF)
            return fail(p - 1, "status " + hexByte(status) + " not allowed in a track");
        pos_ = p;
        tick_ = tick;
        // The format says sysex and meta events cancel running status; common
        // readers carry it over them, and so does a lenient read.
        if (strict_)
            runningStatus_ = 0;
        else
            afterSysexOrMeta_ = true;
        // Cleared in a lenient read too, where runningStatus_ is kept; the next channel message
        // sets both again.
        quickRunning_ = 0;
        event.tick = tick;
        event.status = status;
        event.data1 = event.data2 = 0;
        event.type = 0;
        // The lead byte goes into status, so the payload starts after the length. An F0 event and
        // an F7 one are handled alike.
        if (status != 0xFF) return readPayload("sysex", event.payload);

        if (pos_ == end_) return fail(pos_, "truncated event");
        event.type = *pos_++;
        if (event.type != metaEndOfTrack) {
            if (!readPayload("meta event", event.payload)) return false;
            // Judged only after the payload was read, so that a lenient read can step over the
            // whole event.
            const int unusable = unusableTiming(event);
            if (unusable < 0) return true;
            if (strict_)
                return fail(event.payload.data, unusable == zeroTempo ? "tempo of 0 microseconds per quarter note"
                                                                      : "time signature of 0 beats");
            // Dropped as End of Track is, so that what is written reads strictly.
            note(event.payload.data, unusable);
            // Carries the delta over to the next event, as described where joined is made.
            skippedSinceEvent_ = joined;
            p = pos_;
            continue;
        }

        // A payload here would be lost, since End of Track is rebuilt from
        // the end tick alone.
        const uint8_t* const lengthAt = pos_;
        uint32_t length = 0;
        if (!readVlq(length)) return false;
        if (length != 0) return fail(lengthAt, "end of track with non-zero length");
        // Events after End of Track are kept in a lenient read: the loop simply goes on, and the
        // track ends at the end of the chunk.
        if (pos_ != end_) {
            if (strict_) return fail(pos_, "data after end of track");
            // Only the first End of Track that has data after it is noted; a later one finds
            // sawEnd_ set.
            if (!sawEnd_) note(pos_, eventsAfterEnd);
            skippedSinceEvent_ = joined;
        }
        // Tells finish() that no End of Track is missing when the chunk's end is reached on a
        // later pass.
        sawEnd_ = true;
        p = pos_;
    }
}

// ---- The file's layout

class File::Scanner {
public:
    Scanner(File& file, const uint8_t* bytes, std::size_t size) : file_(file), bytes_(bytes), size_(size) {}

    // Results and errors go straight into the File. When the layout fails, error_ is set and the
    // tracks found before that point remain.
    void run() {
        file_.base_ = bytes_;
        std::size_t begin = 0, limit = size_;
        // A strict read does not look for the wrapper, so scan refuses such a file for its missing
        // MThd.
        if (!file_.strict_ && size_ >= 4 && std::memcmp(bytes_, "RIFF", 4) == 0) {
            if (unwrapRiff(begin, limit)) scan(begin, limit);
        } else {
            scan(begin, limit);
        }
        // Made after the scan, when the number of tracks is known. Cursors keep pointers to its
        // elements, so the vector must not be resized later.
        file_.notes_ = std::make_shared<std::vector<TrackCursor::Notes>>(file_.tracks_.size());
        if (!file_.strict_)
            for (const Chunk& chunk : file_.chunks_)
                if (chunk.track != Chunk::npos && chunk.body.size == 0) {
                    // Noted here because File::track hands out a cursor for such a track that
                    // takes its end as seen. In a strict read the cursor fails instead, with a
                    // missing end of track.
                    TrackCursor::Notes& notes = (*file_.notes_)[chunk.track];
                    notes.count[emptyTrack] = 1;
                    notes.first[emptyTrack] = chunk.offset;
                }
    }

private:
    bool fail(std::size_t offset, std::string message) {
        file_.error_.offset = offset;
        file_.error_.message = std::move(message);
        return false;
    }

    void warn(std::size_t offset, std::string message) {
        file_.layoutWarnings_.push_back(Diagnostic{offset, std::move(message)});
    }

    // RIFF chunks: a little-endian length, and a pad byte after an odd body.
    // The declared RIFF size is often wrong in real files and is not needed.
    bool unwrapRiff(std::size_t& begin, std::size_t& limit) {
        // The 12 bytes are the RIFF id, its size and the RMID form type; the chunks start after
        // them.
        if (size_ < 12 || std::memcmp(bytes_ + 8, "RMID", 4) != 0)
            return fail(0, "not a midi file (RIFF, but not RIFF RMID)");
        bool found = false;
        std::string others;
        std::size_t otherCount = 0;
        std::size_t pos = 12;
        // pos never passes size_, since each step is cut to it below, so the subtraction cannot
        // wrap.
        while (size_ - pos >= 8) {
            const uint32_t length = readLe32(bytes_ + pos + 4);
            // Only the first data chunk is the MIDI file; a second one is listed with the chunks
            // that are not kept.
            const bool data = !found && std::memcmp(bytes_ + pos, "data", 4) == 0;
            if (length > size_ - pos - 8) {
                // A cut data chunk is an error, as the file inside would be incomplete. Any other
                // cut chunk only ends the walk, and its bytes are reported as ignored.
                if (data) return fail(pos, "truncated chunk");
                break;
            }
            if (data) {
                found = true;
                begin = pos + 8;
                limit = begin + length;
            } else if (++otherCount <= 8) {
                // The first eight are named and the rest only counted, which keeps the warning
                // short for a file with many chunks.
                others += (others.empty() ? "" : ", ") + quotedId(bytes_ + pos) + " at byte " + std::to_string(pos);
            }
            // length & 1 is the pad byte: a chunk at 12 with a body of 5 bytes is followed by one
            // at 12 + 8 + 5 + 1 = 26. The minimum covers a file that ends without its last pad
            // byte.
            pos = std::min(size_, pos + 8 + length + (length & 1));
        }
        if (!found) return fail(12, "RIFF RMID file without a data chunk");
        if (otherCount > 8) others += " and " + std::to_string(otherCount - 8) + " more";
        std::string message = "RIFF RMID wrapper read: the midi file inside starts at byte " + std::to_string(begin) +
                              " and is written without the wrapper";
        if (!others.empty()) message += "; RIFF chunks not kept: " + others;
        if (pos < size_) message += "; " + plural(size_ - pos, "byte", "bytes") + " after the last RIFF chunk ignored";
        warn(0, message);
        return true;
    }

    void trailing(std::size_t pos, std::size_t limit, const char* what) {
        warn(pos, plural(limit - pos, "byte", "bytes") + " after the last chunk ignored (" + what + ")");
    }

    bool scan(std::size_t begin, std::size_t limit) {
        const uint8_t* const header = bytes_ + begin;
        const std::size_t available = limit - begin;
        // Compares no more bytes than there are, so an empty file, or one that holds just "MT",
        // passes here and is reported as truncated by the next check.
        if (std::memcmp(header, "MThd", std::min<std::size_t>(available, 4)) != 0)
            return fail(begin, "not a midi file (no MThd header)");
        if (available < 8) return fail(begin, "truncated header");
        const uint32_t headerLength = readBe32(header + 4);
        if (headerLength < 6) return fail(begin + 4, "header chunk too short");
        if (headerLength > available - 8) return fail(begin, "truncated header");

        file_.format_ = readBe16(header + 8);
        const uint16_t trackCount = readBe16(header + 10);
        file_.division_ = readBe16(header + 12);
        if (file_.format_ > 2) return fail(begin + 8, "unknown format " + std::to_string(file_.format_));
        if (file_.format_ == 0 && trackCount != 1)
            return fail(begin + 10, "format 0 with " + std::to_string(trackCount) + " tracks");
        const std::string divisionProblem = checkDivision(file_.division_);
        if (!divisionProblem.empty()) return fail(begin + 12, divisionProblem);
        if (headerLength > 6)
            warn(begin + 14, "header chunk of " + std::to_string(headerLength) + " bytes: the " +
                                 plural(headerLength - 6, "byte", "bytes") + " after the division ignored");

        const bool strict = file_.strict_;
        // 0 can stand for "none", since the first chunk after the header starts at byte 14 or
        // later.
        std::size_t firstExtra = 0;
        // Steps by the declared length, not by 6, so a longer header is skipped whole.
        std::size_t pos = begin + 8 + std::size_t(headerLength);
        while (pos < limit) {
            const std::size_t left = limit - pos;
            if (left < 8) {
                if (strict) return fail(pos, "truncated chunk header");
                trailing(pos, limit, "too short for a chunk");
                break;
            }
            const uint8_t* const id = bytes_ + pos;
            const uint32_t length = readBe32(id + 4);
            const bool isTrack = std::memcmp(id, "MTrk", 4) == 0;
            // Two files joined: common readers take the first one's tracks and stop.
            if (std::memcmp(id, "MThd", 4) == 0) {
                if (strict) return fail(pos, "a second file header");
                warn(pos, "a second file header; what follows is left out");
                break;
            }
            if (!isTrack && !printableId(id)) {
                if (strict) return fail(pos, "no chunk id");
                trailing(pos, limit, "no chunk id");
                break;
            }
            if (length > left - 8) {
                // A cut track fails even a lenient read, because events would be lost. Only chunks
                // of other kinds may be dropped with a warning.
                if (isTrack || strict) return fail(pos, "truncated chunk");
                trailing(pos, limit, "a chunk longer than the file");
                break;
            }
            Chunk chunk{
                {char(id[0]), char(id[1]), char(id[2]), char(id[3])}, pos, ByteView{id + 8, length}, Chunk::npos};
            if (isTrack) {
                // The header's count has 16 bits: a file cannot say it holds more.
                if (file_.tracks_.size() == maxTracks) return fail(pos, "more than 65535 track chunks");
                // True just once, at the first track past the declared count, which is the place
                // the later warning points at.
                if (file_.tracks_.size() == trackCount) {
                    if (strict) return fail(pos, "more track chunks than the header declares");
                    if (firstExtra == 0) firstExtra = pos;
                }
                // Set before the push: the size is the index that the new track is about to get.
                chunk.track = file_.tracks_.size();
                file_.tracks_.push_back(chunk.body);
            }
            file_.chunks_.push_back(chunk);
            pos += 8 + std::size_t(length);
        }
        const std::size_t found = file_.tracks_.size();
        // Too few tracks is an error in both modes; only extra ones are forgiven.
        if (found < trackCount)
            return fail(limit, "file ends after " + std::to_string(found) + " of " + std::to_string(trackCount) +
                                   " track chunks");
        if (firstExtra != 0) {
            std::string message = plural(found - trackCount, "track chunk", "track chunks") +
                                  " beyond the header's count of " + std::to_string(trackCount) + ", all read";
            // Format 0 means exactly one track, and checkHeader would refuse to write it with
            // more.
            if (file_.format_ == 0) {
                file_.format_ = 1;
                message += "; format 0 read as format 1";
            }
            warn(firstExtra, message);
        }
        return true;
    }

    File& file_;
    const uint8_t* bytes_;
    std::size_t size_;
};

File File::open(const uint8_t* bytes, std::size_t size, ReadOptions options) {
    // Stands in for a null pointer when there are no bytes, so that the scanner always has a valid
    // address to compare from.
    static const uint8_t none = 0;
    File file;
    file.strict_ = options.strict;
    Scanner(file, size == 0 ? &none : bytes, size).run();
    return file;
}

TrackCursor File::track(std::size_t index) const {
    assert(index < tracks_.size());
    TrackCursor cursor;
    cursor.base_ = base_;
    cursor.pos_ = tracks_[index].data;
    cursor.end_ = tracks_[index].data + tracks_[index].size;
    // Points into the notes that the File holds, so a cursor must not outlive them.
    cursor.notes_ = &(*notes_)[index];
    cursor.track_ = index;
    cursor.strict_ = strict_;
    // An empty chunk was noted as such when the file was opened; it is not
    // also a track without End of Track.
    cursor.sawEnd_ = !strict_ && tracks_[index].size == 0;
    return cursor;
}

std::vector<Diagnostic> File::warnings() const {
    std::vector<Diagnostic> all = layoutWarnings_;
    // Each kind gives at most one warning for the whole file, however many tracks have the fault.
    // It stands at the lowest offset: a missing end in tracks 1, 3 and 4 reads as "track 1: ..."
    // with "(in 2 more tracks too)".
    for (int kind = 0; kind < trackNoteKinds; ++kind) {
        uint64_t count = 0;
        std::size_t tracks = 0, firstTrack = 0, first = 0;
        for (std::size_t t = 0; t < notes_->size(); ++t) {
            const TrackCursor::Notes& notes = (*notes_)[t];
            if (notes.count[kind] == 0) continue;
            if (tracks++ == 0 || notes.first[kind] < first) {
                first = notes.first[kind];
                firstTrack = t;
            }
            count += notes.count[kind];
        }
        if (tracks == 0) continue;
        const std::string track = "track " + std::to_string(firstTrack) + ": ";
        const std::string more =
            tracks > 1 ? " (in " + std::to_string(tracks - 1) + " more " + (tracks == 2 ? "track" : "tracks") + " too)"
                       : "";
        std::string message;
        switch (kind) {
        case runningStatusAcross:
            message = "running status carried across a sysex or meta event";
            // This kind is told by the number of times it happens, not by tracks, as it may come
            // up many times in one of them.
            if (count > 1) message += " (" + std::to_string(count) + " times in the file)";
            break;
        case eventsAfterEnd:
            message = track + "events after end of track kept; the track ends after them" + more;
            break;
        case missingEnd: message = track + "no end of track; the track ends at its last event" + more; break;
        case emptyTrack: message = track + "empty track chunk read as an empty track" + more; break;
        case zeroTempo: message = track + "tempo of 0 dropped; the tempo before it holds" + more; break;
        case zeroNumerator:
            message = track + "time signature of 0 beats dropped; the one before it holds" + more;
            break;
        }
        all.push_back(Diagnostic{first, message});
    }
    // Stable, so that warnings at the same offset keep their order: layout first, then by kind.
    std::stable_sort(all.begin(), all.end(),
                     [](const Diagnostic& a, const Diagnostic& b) { return a.offset < b.offset; });
    return all;
}

// ---- Merging tracks

Merge::Merge(const File& file) {
    const std::size_t count = file.trackCount();
    // Rounded up to a power of two so that the tree is full: three tracks get four leaves, and the
    // spare one stays at done. No tracks at all still give one leaf.
    std::size_t leaves = 1;
    while (leaves < count) leaves *= 2;
    lanes_.reserve(count);
    // The leaves: each track's first key.
    std::vector<uint64_t> winners(2 * leaves, done);
    for (std::size_t t = 0; t < count; ++t) {
        lanes_.push_back(Lane{file.track(t), TrackEvent()});
        Lane& lane = lanes_[t];
        if (lane.cursor.next(lane.head)) {
            winners[leaves + t] = key(lane.head.tick, t);
        } else if (lane.cursor.failed()) {
            // One track that fails at its first event stops the merge before it starts. The tree
            // is left filled with done, so no event of the other tracks comes out either.
            failedTrack_ = t;
            break;
        }
    }
    // Play the matches from the leaves up: each node keeps its loser and
    // passes its winner on.
    leaves_ = leaves;
    tree_.assign(leaves, done);
    if (failedTrack_ != npos) return;
    // The children of a node are at twice its index and one more. With four leaves, node 3 plays 6
    // against 7, node 2 plays 4 against 5, and node 1 the two winners. The smaller key wins, so
    // done must be above every real key.
    for (std::size_t node = leaves; node-- > 1;) {
        const uint64_t a = winners[2 * node], b = winners[2 * node + 1];
        winners[node] = std::min(a, b);
        tree_[node] = std::max(a, b);
    }
    // Slot 0 has no match of its own and holds the overall winner. With a single leaf the loop
    // above does not run, and winners[1] is that leaf.
    tree_[0] = winners[1];
}

bool Merge::advanceSlowly(std::size_t t) {
    // A cursor without a further event has either failed or ended. A failure empties the whole
    // tree, so the merge stops for all tracks; an ended track only has its key replaced by done.
    if (lanes_[t].cursor.failed()) {
        failedTrack_ = t;
        tree_.assign(tree_.size(), done);
        return false;
    }
    replay(t, done);
    return true;
}

// ---- Writing

namespace {
constexpr std::size_t smallestBlock = 256;
constexpr std::size_t largestBlock = std::size_t(1) << 20;
}  // namespace

// A new block for at least need bytes. Later blocks grow with the track, so
// their count stays small and the unused end of the last one stays below a
// quarter of the track (or one largest block).
void Writer::grow(Out& out, std::size_t need) {
    std::size_t capacity = std::max(out.firstBlock, smallestBlock);
    if (!out.blocks.empty()) {
        Block& current = out.blocks.back();
        // Until now only cur told how full the block is, so the count must be stored before cur
        // moves to the new one.
        current.used = std::size_t(out.cur - current.data.get());
        out.full += current.used;
        // A quarter of what is written so far, between 4096 bytes and 1 MiB: after 100000 bytes
        // the next block has 25000, after 8000 it has 4096.
        capacity = std::min(largestBlock, std::max(smallestBlock * 16, out.full / 4));
    }
    // Comes after the limits, so a need larger than 1 MiB is still met by one block.
    capacity = std::max(capacity, need);
    // Plain new leaves the bytes unset; std::make_unique would fill them with zeros first.
    out.blocks.push_back(Block{std::unique_ptr<uint8_t[]>(new uint8_t[capacity]), 0});
    out.cur = out.blocks.back().data.get();
    out.end = out.cur + capacity;
}

Writer::Writer(uint16_t format, uint16_t division, std::size_t tracks)
    : format_(format), division_(division), error_(checkHeader(format, division, tracks)) {
    // Sized even when the header is refused, so that events can still be added by track index; the
    // error waits for finish. The cap keeps a wild track count from taking much memory.
    out_.resize(std::min(tracks, maxTracks + 1));
}

Writer::Writer(const File& file) : Writer(file.format(), file.division(), file.trackCount()) {
    if (!ok()) return;
    std::size_t tracks = 0;
    for (const Chunk& each : file.chunks()) {
        if (each.track == Chunk::npos) {
            // Every chunk that is not a track is placed after the last one, wherever it stood in
            // the file. Its body still points into the file's bytes, which must last until finish.
            chunk(each.id, each.body, file.trackCount());
            continue;
        }
        // A quarter more than the input covers what a module adds to most
        // songs (a full status where it answers in another, resends).
        out_[tracks++].firstBlock = std::max(smallestBlock, each.body.size + each.body.size / 4 + 16);
    }
}

Writer::~Writer() = default;

void Writer::fail(std::string reason) {
    // The first reason is kept, as later ones are often its consequences. Nothing clears it, and
    // finish then refuses to write.
    if (error_.empty()) error_ = std::move(reason);
}

void Writer::badTick(std::size_t track, const Out& out, uint32_t tick) {
    const std::string where = "track " + std::to_string(track) + ": tick " + std::to_string(tick);
    // Tells apart the two ways a tick is refused: earlier than the last one written, or too far
    // after it for one delta time.
    if (tick < out.last)
        fail(where + " before the previous event's tick " + std::to_string(out.last));
    else
        fail(where + ": delta time beyond 0x0FFFFFFF");
}

// Puts the delta time; the caller made room for it.
inline bool Writer::advance(std::size_t track, Out& out, uint32_t tick) {
    // Checked before anything is written, so a refused event leaves neither bytes nor a changed
    // tick behind. The order of the two tests matters: the subtraction would wrap for an earlier
    // tick.
    if (tick < out.last || tick - out.last > maxVlq) {
        badTick(track, out, tick);
        return false;
    }
    out.cur = putVlq(out.cur, tick - out.last);
    out.last = tick;
    return true;
}

// On locals, as TrackCursor::nextSlowly: the byte stores could alias the block pointers.
void Writer::channelSlowly(std::size_t track, uint32_t tick, uint32_t word, bool mayRun) {
    assert(track < out_.size() && isChannelWord(word));
    Out& out = out_[track];
    // Room for a delta of up to 4 bytes and the three bytes that are stored below whatever the
    // message's length.
    if (out.end - out.cur < 8) grow(out, 8);
    const uint32_t last = out.last;
    if (tick < last || tick - last > maxVlq) {
        badTick(track, out, tick);
        return;
    }
    uint8_t* cur = putVlq(out.cur, tick - last);
    const uint32_t status = word & 0xFF;
    std::size_t length = messageLengths[status >> 4];
    // The status is the low byte of word, so the shift leaves just the data bytes: 0x00643C90
    // after another 0x90 is written as 3C 64. Both the caller's consent and the same status in
    // this track are needed.
    if (mayRun && status == out.running) {
        word >>= 8;
        --length;
    }
    // Three stores without a branch; only length bytes of them count, and the next event
    // overwrites the rest.
    cur[0] = static_cast<uint8_t>(word);
    cur[1] = static_cast<uint8_t>(word >> 8);
    cur[2] = static_cast<uint8_t>(word >> 16);
    out.cur = cur + length;
    out.last = tick;
    out.running = status;
}

void Writer::withPayload(std::size_t track, uint32_t tick, const uint8_t* head, std::size_t headSize,
                         ByteView payload) {
    assert(track < out_.size());
    if (payload.size > maxVlq) {
        fail("track " + std::to_string(track) + ": tick " + std::to_string(tick) + ": payload beyond 0x0FFFFFFF bytes");
        return;
    }
    Out& out = out_[track];
    // A delta of up to 4 bytes, the head and a length of up to 4 bytes. They go into one block,
    // since putVlq cannot cross into another; the payload can.
    if (static_cast<std::size_t>(out.end - out.cur) < 4 + headSize + 4) grow(out, 4 + headSize + 4);
    if (!advance(track, out, tick)) return;
    out.running = 0;  // which a strict read holds to
    std::memcpy(out.cur, head, headSize);
    out.cur = putVlq(out.cur + headSize, static_cast<uint32_t>(payload.size));
    const uint8_t* from = payload.data;
    std::size_t left = payload.size;
    // The payload first fills the current block, and a new one is made large enough for all that
    // is left, so two rounds are enough. An empty payload never reaches memcpy with its pointer.
    while (left > 0) {
        if (out.cur == out.end) grow(out, left);
        const std::size_t part = std::min(left, static_cast<std::size_t>(out.end - out.cur));
        std::memcpy(out.cur, from, part);
        out.cur += part;
        from += part;
        left -= part;
    }
}

void Writer::sysex(std::size_t track, uint32_t tick, uint8_t lead, ByteView payload) {
    assert(lead == 0xF0 || lead == 0xF7);
    withPayload(track, tick, &lead, 1, payload);
}

void Writer::meta(std::size_t track, uint32_t tick, uint8_t type, ByteView payload) {
    // End of Track is not an event for callers: finish writes it for every track, at the tick that
    // endAt and the last event give.
    assert(type != metaEndOfTrack);
    const uint8_t head[2] = {0xFF, type};
    withPayload(track, tick, head, 2, payload);
}

void Writer::copy(std::size_t track, const TrackEvent& event) {
    // For a channel message type tells whether the file left the status out, so a status that was
    // written in full there stays in full.
    if (event.status < 0xF0)
        channel(track, event.tick, event.word(), event.type != 0);
    else if (event.status == 0xFF)
        meta(track, event.tick, event.type, event.payload);
    else
        sysex(track, event.tick, event.status, event.payload);
}

void Writer::endAt(std::size_t track, uint32_t tick) {
    assert(track < out_.size());
    // Only ever moves later, so several calls leave the largest tick. A tick before the last event
    // does no harm, as endOfTrackTick takes the later of the two.
    out_[track].endTick = std::max(out_[track].endTick, tick);
}

// body is kept as a view and read in finish, so the caller's bytes must live until then.
// beforeTrack is the index of the track that the chunk goes in front of.
void Writer::chunk(const char id[4], ByteView body, std::size_t beforeTrack) {
    Placed placed{{id[0], id[1], id[2], id[3]}, body, beforeTrack};
    if (beyond32Bits(body.size)) fail("chunk " + quotedId(reinterpret_cast<const uint8_t*>(id)) + " longer than 4 GiB");
    placed_.push_back(placed);
}

uint32_t Writer::endOfTrackTick(std::size_t track) {
    const Out& out = out_[track];
    // The end is never before the last event, so the subtraction below cannot wrap.
    const uint32_t end = std::max(out.endTick, out.last);
    if (end - out.last > maxVlq) fail("track " + std::to_string(track) + ": end of track delta time beyond 0x0FFFFFFF");
    return end;
}

std::size_t Writer::size() const {
    // 14 bytes are the MThd chunk, 8 of chunk header and 6 of fields. Each track adds its own 8,
    // its events, and the End of Track with its delta and 3 bytes.
    std::size_t total = 14;
    for (const Out& out : out_) {
        const uint32_t end = std::max(out.endTick, out.last);
        total += 8 + out.size() + vlqSize(end - out.last) + 3;
    }
    for (const Placed& placed : placed_) total += 8 + placed.body.size;
    return total;
}

bool Writer::finish(const std::function<bool(const uint8_t*, std::size_t)>& sink) {
    for (std::size_t t = 0; t < out_.size(); ++t) {
        // Called here just for its check. All tracks are tested before the first byte goes out, so
        // a writer with an error sends nothing to the sink.
        endOfTrackTick(t);
        // 7 is the longest End of Track: 4 bytes of delta and 3 of event. It belongs to the
        // chunk's length, which has 32 bits.
        if (beyond32Bits(uint64_t(out_[t].size()) + 7))
            fail("track " + std::to_string(t) + ": chunk longer than 4 GiB");
    }
    if (!ok()) return false;

    const auto chunkHeader = [&sink](const char* id, uint64_t length) {
        const uint8_t header[8] = {uint8_t(id[0]),        uint8_t(id[1]),        uint8_t(id[2]),       uint8_t(id[3]),
                                   uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
        return sink(header, 8);
    };
    const std::size_t tracks = out_.size();
    const uint8_t header[6] = {uint8_t(format_ >> 8), uint8_t(format_),        uint8_t(tracks >> 8),
                               uint8_t(tracks),       uint8_t(division_ >> 8), uint8_t(division_)};
    if (!chunkHeader("MThd", 6) || !sink(header, 6)) return false;

    std::vector<std::size_t> order(placed_.size());
    std::iota(order.begin(), order.end(), std::size_t(0));
    // Sorts indexes and leaves placed_ as it is. Being stable, it keeps chunks for the same place
    // in the order they were added.
    std::stable_sort(order.begin(), order.end(),
                     [this](std::size_t a, std::size_t b) { return placed_[a].beforeTrack < placed_[b].beforeTrack; });
    std::size_t p = 0;
    // Runs one step past the last track: that step writes the chunks that belong after it,
    // including those whose beforeTrack is larger than the number of tracks.
    for (std::size_t t = 0; t <= tracks; ++t) {
        for (; p < order.size() && (placed_[order[p]].beforeTrack <= t || t == tracks); ++p) {
            const Placed& placed = placed_[order[p]];
            if (!chunkHeader(placed.id, placed.body.size)) return false;
            if (placed.body.size > 0 && !sink(placed.body.data, placed.body.size)) return false;
        }
        if (t == tracks) break;

        Out& out = out_[t];
        const uint32_t end = endOfTrackTick(t);
        uint8_t endOfTrack[7];
        uint8_t* const endOfTrackEnd = putVlq(endOfTrack, end - out.last);
        endOfTrackEnd[0] = 0xFF;
        endOfTrackEnd[1] = metaEndOfTrack;
        endOfTrackEnd[2] = 0x00;
        const std::size_t endSize = std::size_t(endOfTrackEnd + 3 - endOfTrack);
        // grow stores the fill of a block only when it leaves it, so the last one is brought up to
        // date here, before its bytes are sent.
        if (!out.blocks.empty()) out.blocks.back().used = std::size_t(out.cur - out.blocks.back().data.get());
        // The length goes out before the body and the sink cannot step back, so the End of Track
        // was built first to know its size.
        if (!chunkHeader("MTrk", uint64_t(out.size()) + endSize)) return false;
        for (const Block& block : out.blocks)
            if (block.used > 0 && !sink(block.data.get(), block.used)) return false;
        if (!sink(endOfTrack, endSize)) return false;
    }
    return true;
}

std::vector<uint8_t> Writer::bytes() {
    std::vector<uint8_t> out;
    out.reserve(size());
    // This sink always accepts, so finish can fail here only for the writer's own error, and the
    // empty result then means that nothing was written.
    if (!finish([&out](const uint8_t* data, std::size_t size) {
            out.insert(out.end(), data, data + size);
            return true;
        }))
        return {};
    return out;
}

}  // namespace smf
