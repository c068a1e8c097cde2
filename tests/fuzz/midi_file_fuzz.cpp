// Any input: reading must stay inside the buffer and end. An input that reads
// must write, read back to the same song, and write again to the same bytes;
// its channel events must survive the trip through a module's word.
#include "host/midi_file.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const smf::ReadResult first = smf::read(data, size);
    if (!first.ok) {
        if (first.error.empty() || first.errorOffset > size || !first.song.tracks.empty()) __builtin_trap();
        return 0;
    }

    const std::vector<uint8_t> written = smf::write(first.song);
    if (written.empty()) __builtin_trap();
    const smf::ReadResult second = smf::read(written);
    if (!second.ok || second.song != first.song) __builtin_trap();
    if (smf::write(second.song) != written) __builtin_trap();

    for (const smf::Track& track : first.song.tracks) {
        for (const smf::Event& event : track.events) {
            if (event.kind != smf::Event::Kind::channel) continue;
            const std::optional<smf::Event> back = smf::fromWord(event.tick, smf::toWord(event));
            if (!back || *back != event) __builtin_trap();
        }
    }
    return 0;
}
