// Any input: reading must stay inside the buffer and end, in both modes.
// An input that reads must write, and what is written must read strictly,
// without warnings, to the same events and write again to the same bytes.
// Merged, the tracks' events come in (tick, track) order and each track's
// in its own order; written merged or track by track, the bytes are the same.
// A strict read accepts only what a lenient one reads the same way. The
// whole-song API agrees with the streaming one, and channel events survive
// the trip through a module's word.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/host/support/song.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

struct Outcome {
    smf::Diagnostic error;  // empty message when the file read
    std::vector<uint8_t> written;
    std::vector<smf::Diagnostic> warnings;
    bool onlyTracks = true;  // no chunks of other kinds
    bool fullStatus = true;  // no channel message under running status
};

struct Seen {
    uint32_t tick;
    uint32_t word;
    std::size_t payload;
};

Seen seen(const smf::TrackEvent& event) {
    return {event.tick, event.word() | uint32_t(event.type) << 24, event.payload.size};
}

bool same(const Seen& a, const Seen& b) { return a.tick == b.tick && a.word == b.word && a.payload == b.payload; }

Outcome readAndWrite(const smf::File& file, const uint8_t* data, std::size_t size) {
    Outcome outcome;
    smf::TrackEvent event;
    if (!file.ok()) {
        // The first error in file order may be in a track before it.
        for (std::size_t t = 0; t < file.trackCount() && outcome.error.message.empty(); ++t) {
            smf::TrackCursor cursor = file.track(t);
            while (cursor.next(event)) {}
            if (cursor.failed()) outcome.error = cursor.error();
        }
        if (outcome.error.message.empty()) outcome.error = file.error();
        return outcome;
    }

    // Track by track, remembering each track's events.
    smf::Writer byTrack(file);
    std::vector<std::vector<Seen>> tracks(file.trackCount());
    std::vector<uint32_t> endTicks(file.trackCount());
    for (std::size_t t = 0; t < file.trackCount(); ++t) {
        smf::TrackCursor cursor = file.track(t);
        while (cursor.next(event)) {
            if (event.payload.size)
                check(event.payload.data >= data && event.payload.size <= size &&
                      event.payload.data - data <= std::ptrdiff_t(size - event.payload.size));
            tracks[t].push_back(seen(event));
            outcome.fullStatus &= !event.omittedStatus();
            byTrack.copy(t, event);
        }
        if (cursor.failed()) {
            outcome.error = cursor.error();
            return outcome;
        }
        endTicks[t] = cursor.endTick();
        byTrack.endAt(t, cursor.endTick());
    }

    // Merged: in order, and each track's events as walked alone.
    smf::Writer merged(file);
    smf::Merge merge(file);
    std::vector<std::size_t> next(file.trackCount(), 0);
    std::size_t track = 0;
    uint64_t previous = 0;
    while (merge.next(event, track)) {
        const uint64_t key = uint64_t(event.tick) << 32 | track;
        check(key >= previous);
        previous = key;
        check(track < tracks.size() && next[track] < tracks[track].size());
        check(same(tracks[track][next[track]++], seen(event)));
        merged.copy(track, event);
    }
    check(!merge.failed());
    for (std::size_t t = 0; t < file.trackCount(); ++t) {
        check(next[t] == tracks[t].size());
        check(merge.cursor(t).endTick() == endTicks[t]);
        merged.endAt(t, merge.cursor(t).endTick());
    }

    outcome.written = byTrack.bytes();
    check(byTrack.ok() && !outcome.written.empty() && outcome.written.size() == byTrack.size());
    check(merged.bytes() == outcome.written);
    outcome.warnings = file.warnings();
    for (const smf::Chunk& chunk : file.chunks()) outcome.onlyTracks &= chunk.track != smf::Chunk::npos;
    return outcome;
}

smf::ReadOptions mode(bool strict) {
    smf::ReadOptions options;
    options.strict = strict;
    return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Outcome outcomes[2];
    for (bool strict : {false, true}) {
        const smf::File file = smf::File::open(data, size, mode(strict));
        Outcome& outcome = outcomes[strict];
        outcome = readAndWrite(file, data, size);
        if (!outcome.error.message.empty()) {
            check(outcome.error.offset <= size);
            continue;
        }
        for (const smf::Diagnostic& warning : outcome.warnings)
            check(warning.offset <= size && !warning.message.empty());

        // What was written is a regular file: strict, no warnings, a fixpoint.
        const smf::File back = smf::File::open(outcome.written, mode(true));
        const Outcome again = readAndWrite(back, outcome.written.data(), outcome.written.size());
        check(again.error.message.empty() && again.warnings.empty() && again.written == outcome.written);

        // The whole-song API reads the same events from both.
        const smf::ReadResult song = smf::read(data, size, mode(strict));
        const smf::ReadResult songBack = smf::read(outcome.written);
        check(song.ok && songBack.ok && song.song == songBack.song);
        check(song.warnings.size() == outcome.warnings.size());
    }
    if (outcomes[1].error.message.empty()) {
        check(outcomes[0].error.message.empty() && outcomes[0].written == outcomes[1].written);
        check(outcomes[0].warnings.size() == outcomes[1].warnings.size());
    }

    // The whole-song API: strict without options, with the same first error.
    const smf::ReadResult first = smf::read(data, size);
    check(first.ok == outcomes[1].error.message.empty());
    if (!first.ok) {
        check(!first.error.empty() && first.errorOffset <= size && first.song.tracks.empty());
        check(first.errorOffset == outcomes[1].error.offset && first.error == outcomes[1].error.message);
        return 0;
    }
    const std::vector<uint8_t> written = smf::write(first.song);
    check(!written.empty());
    const smf::ReadResult second = smf::read(written);
    check(second.ok && second.song == first.song);
    check(smf::write(second.song) == written);
    // The whole-song API gives every message its status.
    if (outcomes[1].onlyTracks && outcomes[1].fullStatus) check(written == outcomes[1].written);

    for (const smf::Track& track : first.song.tracks) {
        for (const smf::Event& event : track.events) {
            if (event.kind != smf::Event::Kind::channel) continue;
            const std::optional<smf::Event> back = smf::fromWord(event.tick, smf::toWord(event));
            check(back && *back == event);
        }
    }
    return 0;
}
