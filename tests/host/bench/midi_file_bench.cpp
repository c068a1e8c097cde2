// Reads a MIDI file, maps program 6 to 10 on every channel and writes the
// file back, without a module, in one of three ways:
//   song    the tests' whole-song API (tests/host/support/song.h), as the
//           host's run once used it: every event read into objects, all
//           sorted into one timeline, each channel message rebuilt from its
//           word, the song written;
//   stream  the streaming API: a merge of track cursors, the mapped word
//           checked as a module's answer is, bytes appended per track;
//   tracks  the same, each track walked alone (format 2's way), no merge.
// `same A B` compares the events of two files track by track (0 when equal).
//
//   midi_file_bench song|stream|tracks IN.mid OUT.mid
//   midi_file_bench same A.mid B.mid
//
// Prints the events and the milliseconds from the input in memory to the
// output written. Peak memory is the caller's to measure (/usr/bin/time -v);
// callgrind can count one way alone with --toggle-collect='*runWholeSong*'
// or '*runStreaming*'. Built with MIDI_BENCH_SONG_ONLY it needs only the
// whole-song API, so that it also builds against an older codec.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/host/support/song.h"

namespace {

std::vector<uint8_t> readAll(const char* path) {
    std::vector<uint8_t> bytes;
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return bytes;
    std::fseek(file, 0, SEEK_END);
    bytes.resize(static_cast<std::size_t>(std::ftell(file)));
    std::fseek(file, 0, SEEK_SET);
    if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) bytes.clear();
    std::fclose(file);
    return bytes;
}

uint32_t remap(uint32_t word) {
    if ((word & 0xF0) == 0xC0 && ((word >> 8) & 0xFF) == 5) return (word & ~0xFF00u) | (9u << 8);
    return word;
}

struct Outcome {
    uint64_t events = 0;
    std::string error;
};

__attribute__((noinline)) Outcome runWholeSong(const std::vector<uint8_t>& in, std::FILE* out) {
    Outcome outcome;
    const smf::ReadResult read = smf::read(in);
    if (!read.ok) {
        outcome.error = "byte " + std::to_string(read.errorOffset) + ": " + read.error;
        return outcome;
    }
    struct Ref {
        uint32_t tick;
        std::size_t track;
        std::size_t index;
    };
    std::vector<Ref> events;
    for (std::size_t t = 0; t < read.song.tracks.size(); ++t)
        for (std::size_t i = 0; i < read.song.tracks[t].events.size(); ++i)
            events.push_back({read.song.tracks[t].events[i].tick, t, i});
    std::sort(events.begin(), events.end(), [](const Ref& a, const Ref& b) {
        if (a.tick != b.tick) return a.tick < b.tick;
        return a.track != b.track ? a.track < b.track : a.index < b.index;
    });

    smf::Song song;
    song.format = read.song.format;
    song.division = read.song.division;
    song.tracks.resize(read.song.tracks.size());
    for (const Ref& ref : events) {
        const smf::Event& in = read.song.tracks[ref.track].events[ref.index];
        const uint32_t word = smf::toWord(in);
        std::vector<smf::Event>& target = song.tracks[ref.track].events;
        if (word == 0) {
            target.push_back(in);
            continue;
        }
        std::optional<smf::Event> message = smf::fromWord(ref.tick, remap(word));
        if (message) target.push_back(std::move(*message));
    }
    for (std::size_t t = 0; t < song.tracks.size(); ++t) song.tracks[t].endTick = read.song.tracks[t].endTick;
    outcome.events = events.size();

    std::string problem;
    const std::vector<uint8_t> bytes = smf::write(song, &problem);
    if (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size())
        outcome.error = "cannot write: " + problem;
    return outcome;
}

#ifndef MIDI_BENCH_SONG_ONLY
__attribute__((noinline)) Outcome runStreaming(const std::vector<uint8_t>& in, std::FILE* out, bool merged) {
    Outcome outcome;
    const smf::File file = smf::File::open(in);
    if (!file.ok()) {
        outcome.error = file.error().text();
        return outcome;
    }
    smf::Writer writer(file);
    uint64_t refused = 0;
    const auto one = [&writer, &refused](std::size_t track, const smf::TrackEvent& event) {
        if (event.status >= 0xF0) {
            writer.copy(track, event);
            return;
        }
        const uint32_t word = remap(event.word());
        if (smf::isChannelWord(word))
            writer.channel(track, event.tick, word);
        else
            ++refused;
    };
    smf::TrackEvent event;
    if (merged) {
        smf::Merge merge(file);
        std::size_t track = 0;
        while (merge.next(event, track)) {
            one(track, event);
            ++outcome.events;
        }
        if (merge.failed()) outcome.error = merge.error().text();
        for (std::size_t t = 0; t < file.trackCount(); ++t) writer.endAt(t, merge.cursor(t).endTick());
    } else {
        for (std::size_t t = 0; t < file.trackCount() && outcome.error.empty(); ++t) {
            smf::TrackCursor cursor = file.track(t);
            while (cursor.next(event)) {
                one(t, event);
                ++outcome.events;
            }
            if (cursor.failed()) outcome.error = cursor.error().text();
            writer.endAt(t, cursor.endTick());
        }
    }
    if (refused) outcome.error = std::to_string(refused) + " words refused";
    if (!outcome.error.empty()) return outcome;
    if (!writer.finish(
            [out](const uint8_t* data, std::size_t size) { return std::fwrite(data, 1, size, out) == size; }))
        outcome.error = "cannot write: " + writer.error();
    return outcome;
}

int same(const char* a, const char* b) {
    const std::vector<uint8_t> first = readAll(a), second = readAll(b);
    smf::ReadOptions lenient;
    const smf::ReadResult x = smf::read(first.data(), first.size(), lenient);
    const smf::ReadResult y = smf::read(second.data(), second.size(), lenient);
    if (!x.ok || !y.ok) {
        std::fprintf(stderr, "%s\n", (!x.ok ? a + (": " + x.error) : b + (": " + y.error)).c_str());
        return 2;
    }
    if (x.song.tracks.size() != y.song.tracks.size()) {
        std::printf("different: %zu and %zu tracks\n", x.song.tracks.size(), y.song.tracks.size());
        return 1;
    }
    for (std::size_t t = 0; t < x.song.tracks.size(); ++t)
        if (x.song.tracks[t] != y.song.tracks[t]) {
            std::printf("different: track %zu\n", t);
            return 1;
        }
    std::printf("same events in all %zu tracks\n", x.song.tracks.size());
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: midi_file_bench song|stream|tracks IN.mid OUT.mid | same A.mid B.mid\n");
        return 2;
    }
    const std::string mode = argv[1];
#ifndef MIDI_BENCH_SONG_ONLY
    if (mode == "same") return same(argv[2], argv[3]);
#endif

    const std::vector<uint8_t> in = readAll(argv[2]);
    if (in.empty()) {
        std::fprintf(stderr, "%s: cannot read\n", argv[2]);
        return 2;
    }
    std::FILE* out = std::fopen(argv[3], "wb");
    if (!out) {
        std::fprintf(stderr, "%s: cannot open\n", argv[3]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    Outcome outcome;
    if (mode == "song") {
        outcome = runWholeSong(in, out);
#ifndef MIDI_BENCH_SONG_ONLY
    } else if (mode == "stream" || mode == "tracks") {
        outcome = runStreaming(in, out, mode == "stream");
#endif
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    const bool closed = std::fclose(out) == 0;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!outcome.error.empty() || !closed) {
        std::fprintf(stderr, "%s: %s\n", argv[2], closed ? outcome.error.c_str() : "cannot close the output");
        return 2;
    }
    std::printf("%s %llu events %.1f ms\n", mode.c_str(), static_cast<unsigned long long>(outcome.events), ms);
    return 0;
}
