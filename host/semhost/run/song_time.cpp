/*
 * Turns a time written as ticks, bars and beats, or seconds into a tick along a song's map, and
 * splits such a time off the front of a setting. songTick picks the reader by the text's form;
 * each reader gives a tick up to maxSongTick, or nothing with the reason in error. The bar and
 * tempo readers first pass the map's lists through inEffect, then walk them from tick 0, carrying
 * the bar number or elapsed time reached so far. All arithmetic is on 64-bit integers, narrowed
 * only after the range check.
 */
#include "host/semhost/run/song_time.h"

#include <algorithm>

#include "host/midi/midi_file.h"
#include "host/semhost/decimal.h"

namespace semhost {

namespace {

constexpr uint32_t defaultMicrosecondsPerQuarter = 500000;  // 120 beats per minute

// False for empty text, so the empty field that "2:" or ":1" leaves is refused as a number.
bool isDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Digits are needed on both sides of a point: "12s" and "12.5s" pass, ".5s" and "5.s" do not. A
// second point lands in the fraction and fails there.
bool isSecondsField(const std::string& field) {
    if (field.size() < 2 || field.back() != 's') return false;
    const std::string number = field.substr(0, field.size() - 1);
    const std::size_t point = number.find('.');
    if (point == std::string::npos) return isDigits(number);
    return isDigits(number.substr(0, point)) && isDigits(number.substr(point + 1));
}

// Empty fields are kept, so n colons give n + 1 fields and the result is never empty; callers may
// read the first field unchecked.
std::vector<std::string> splitFields(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t colon; (colon = text.find(':', start)) != std::string::npos; start = colon + 1)
        fields.push_back(text.substr(start, colon - start));
    fields.push_back(text.substr(start));
    return fields;
}

std::string quotedTime(const std::string& time) { return "time \"" + time + "\": "; }

std::string beyondTheLastTick() {
    return "past the last tick a MIDI file can hold (" + std::to_string(maxSongTick) + ")";
}

// The events in tick order, one per tick (the last listed), the unusable
// ones dropped, with the default at tick 0 unless the song sets one there.
template <typename Event, typename Usable>
std::vector<Event> inEffect(std::vector<Event> events, const Event& initial, Usable usable) {
    // Dropped before the merge below, so an unusable event cannot displace a usable one at its
    // tick. The callers' tests drop zero numerators and zero tempos, which are divisors later.
    events.erase(std::remove_if(events.begin(), events.end(), [&](const Event& e) { return !usable(e); }),
                 events.end());
    // Stable, so events at one tick stay in listed order and the overwrite below leaves the last
    // listed.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.tick < b.tick; });
    std::vector<Event> result;
    for (const Event& event : events) {
        if (!result.empty() && result.back().tick == event.tick)
            result.back() = event;
        else
            result.push_back(event);
    }
    // The walks rely on this: the list is never empty and its first entry is at tick 0.
    if (result.empty() || result.front().tick != 0) result.insert(result.begin(), initial);
    return result;
}

std::optional<uint32_t> fromTicks(const std::string& time, std::string& error) {
    uint64_t tick = 0;
    if (!parseDecimal(time, maxSongTick, tick)) {
        error = quotedTime(time) + "tick " + time + " is " + beyondTheLastTick();
        return std::nullopt;
    }
    return static_cast<uint32_t>(tick);
}

// Finds the signature whose bars include the one asked for, then counts from that signature's
// tick. At division 480 in 4/4, "2:1:240" is 0 + 1 * 1920 + 0 * 480 + 240 = tick 2160.
std::optional<uint32_t> fromBarBeat(const std::string& time, const TimeMap& map, std::string& error) {
    const std::vector<std::string> fields = splitFields(time);
    if (fields.size() > 3 || !std::all_of(fields.begin(), fields.end(), isDigits)) {
        error = quotedTime(time) + "expected BAR:BEAT or BAR:BEAT:TICK in whole numbers, e.g. 2:1 or 2:1:240";
        return std::nullopt;
    }
    if (map.division & 0x8000) {
        error = quotedTime(time) +
                "bars and beats need a song timed in ticks per quarter note; this one counts "
                "SMPTE frames (give ticks or seconds)";
        return std::nullopt;
    }
    // A zero division would make barTicks 0, and the bar count below divides by it.
    if (map.division == 0) {
        error = quotedTime(time) + "the song has no time base (division 0)";
        return std::nullopt;
    }
    uint64_t bar = 0, beat = 0, tickInBeat = 0;
    const bool inRange = parseDecimal(fields[0], maxSongTick, bar) && parseDecimal(fields[1], maxSongTick, beat) &&
                         (fields.size() < 3 || parseDecimal(fields[2], maxSongTick, tickInBeat));
    if (!inRange) {
        error = quotedTime(time) + beyondTheLastTick();
        return std::nullopt;
    }
    if (bar == 0 || beat == 0) {
        error = quotedTime(time) + (bar == 0 ? "bars" : "beats") + " count from 1";
        return std::nullopt;
    }

    const std::vector<TimeSignatureAt> signatures =
        inEffect(map.timeSignatures, TimeSignatureAt{0, 4, 2}, [](const TimeSignatureAt& s) { return s.numerator; });
    const uint64_t wholeNote = uint64_t(map.division) * 4;
    uint64_t firstBar = 1;  // of the signature at hand
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        const TimeSignatureAt& signature = signatures[i];
        // A shift by 64 or more is undefined, so such a power is written as "2^N" instead.
        const std::string name =
            std::to_string(signature.numerator) + "/" +
            (signature.denominatorPower < 64 ? std::to_string(uint64_t(1) << signature.denominatorPower)
                                             : "2^" + std::to_string(signature.denominatorPower));
        // The power is tested first, which keeps the shift defined. At division 480 a whole note
        // is 1920 ticks, so an eighth is 240; at division 1 it is 4 ticks, and a sixteenth is
        // refused.
        if (signature.denominatorPower >= 32 || wholeNote % (uint64_t(1) << signature.denominatorPower) != 0) {
            error = quotedTime(time) + "the beat of the time signature " + name + " at tick " +
                    std::to_string(signature.tick) + " is not a whole number of ticks at " +
                    std::to_string(map.division) + " per quarter note";
            return std::nullopt;
        }
        const uint64_t beatTicks = wholeNote >> signature.denominatorPower;
        const uint64_t barTicks = beatTicks * signature.numerator;
        const bool last = i + 1 == signatures.size();
        // A signature always begins a bar; the bar before it may end early.
        const uint64_t bars = last ? 0 : (signatures[i + 1].tick - signature.tick + barTicks - 1) / barTicks;
        // bars is rounded up, so a bar cut short still has a number. In 4/4 at division 480 with a
        // change at tick 2400, bars is (2400 + 1919) / 1920 = 2, and the new signature starts bar
        // 3.
        if (!last && bar >= firstBar + bars) {
            firstBar += bars;
            continue;
        }
        if (beat > signature.numerator) {
            error = quotedTime(time) + "bar " + std::to_string(bar) + " has " + std::to_string(signature.numerator) +
                    " beats (" + name + ")";
            return std::nullopt;
        }
        // A tick past the beat is refused, not carried over: with 480 ticks to the beat, "2:1:480"
        // does not mean "2:2".
        if (tickInBeat >= beatTicks) {
            error = quotedTime(time) + "a beat of bar " + std::to_string(bar) + " has " + std::to_string(beatTicks) +
                    " ticks (0 to " + std::to_string(beatTicks - 1) + ")";
            return std::nullopt;
        }
        // Each term is at most maxSongTick squared: no overflow in 64 bits.
        const uint64_t tick = signature.tick + (bar - firstBar) * barTicks + (beat - 1) * beatTicks + tickInBeat;
        // Only a shortened last bar gets here. With 4/4 at division 480 and a change at tick 2400,
        // "2:1:479" is tick 2399 and stands, while "2:2" falls on 2400, which is already bar 3.
        if (!last && tick >= signatures[i + 1].tick) {
            error = quotedTime(time) + "bar " + std::to_string(bar) + " ends early, at tick " +
                    std::to_string(signatures[i + 1].tick) + ", where the time signature changes";
            return std::nullopt;
        }
        if (tick > maxSongTick) {
            error = quotedTime(time) + beyondTheLastTick();
            return std::nullopt;
        }
        return static_cast<uint32_t>(tick);
    }
    return std::nullopt;  // not reached: the last signature always answers
}

// Nearest whole number of numerator / denominator, halves up.
uint64_t roundedQuotient(uint64_t numerator, uint64_t denominator) {
    // Comparing the remainder with what is left of the denominator avoids doubling it, which could
    // overflow. For 7 / 2 the remainder 1 meets 1, giving 4.
    const uint64_t quotient = numerator / denominator;
    return quotient + (numerator % denominator >= denominator - numerator % denominator ? 1 : 0);
}

// Takes the time as whole microseconds, never as floating point, then scales by the frame rate or
// along the tempos; only the final division rounds.
std::optional<uint32_t> fromSeconds(const std::string& time, const TimeMap& map, std::string& error) {
    if (!isSecondsField(time)) {
        error = quotedTime(time) + "expected seconds as digits with an optional fraction, e.g. 12.5s";
        return std::nullopt;
    }
    const std::string number = time.substr(0, time.size() - 1);
    const std::size_t point = number.find('.');
    const std::string whole = number.substr(0, point);
    const std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
    if (fraction.size() > 6) {
        error = quotedTime(time) + "seconds take at most 6 decimals";
        return std::nullopt;
    }
    // Beyond ten billion seconds no tempo reaches a tick a file can hold.
    uint64_t seconds = 0, part = 0;
    if (!parseDecimal(whole, 10000000000ull, seconds)) {
        error = quotedTime(time) + beyondTheLastTick();
        return std::nullopt;
    }
    // Scaled up to microseconds by the loop below: "5" becomes 500000 and "05" becomes 50000.
    parseDecimal(fraction.empty() ? "0" : fraction, 999999, part);
    for (std::size_t i = fraction.size(); i < 6; ++i) part *= 10;
    const uint64_t microseconds = seconds * 1000000 + part;

    auto beyond = [&]() -> std::optional<uint32_t> {
        error = quotedTime(time) + beyondTheLastTick();
        return std::nullopt;
    };
    uint64_t tick = 0;
    if (map.division & 0x8000) {
        const int framesPerSecond = smf::smpteFrameRate(map.division);
        const uint64_t ticksPerFrame = map.division & 0xFF;
        if (!smf::isSmpteFrameRate(framesPerSecond) || ticksPerFrame == 0) {
            error = quotedTime(time) + "the song's SMPTE division is no time base";
            return std::nullopt;
        }
        // 29 stands for 30 drop-frame: 29.97 frames a second.
        const uint64_t rate = framesPerSecond == 29 ? 30000 : uint64_t(framesPerSecond) * 1000;
        const uint64_t per = framesPerSecond == 29 ? 1001 : 1000;
        uint64_t scaled = 0;
        // Overflow can be reported as too late: a product beyond 64 bits, divided by about a
        // billion, is still far above maxSongTick.
        if (__builtin_mul_overflow(microseconds, rate * ticksPerFrame, &scaled)) return beyond();
        tick = roundedQuotient(scaled, per * 1000000);
    } else {
        if (map.division == 0) {
            error = quotedTime(time) + "the song has no time base (division 0)";
            return std::nullopt;
        }
        // Time in microseconds times the division: every tempo segment is a
        // whole number of these, so tempo changes add up without rounding.
        uint64_t target = 0;
        if (__builtin_mul_overflow(microseconds, uint64_t(map.division), &target)) return beyond();
        const std::vector<TempoAt> tempos = inEffect(map.tempos, TempoAt{0, defaultMicrosecondsPerQuarter},
                                                     [](const TempoAt& t) { return t.microsecondsPerQuarter; });
        // Both segment bounds are in target's unit. At division 480, "1s" is 480000000; if the
        // tempo goes from 500000 to 1000000 at tick 480, the first segment ends at 240000000, and
        // the other 240000000 / 1000000 = 240 ticks give tick 720.
        uint64_t segmentStart = 0;
        for (std::size_t i = 0;; ++i) {
            const TempoAt& tempo = tempos[i];
            // The time has reached this tempo, so it is too late as well; the check also keeps
            // maxSongTick - tempo.tick below from wrapping.
            if (tempo.tick > maxSongTick) return beyond();
            uint64_t segmentEnd = UINT64_MAX;
            if (i + 1 < tempos.size()) {
                const uint64_t length = uint64_t(tempos[i + 1].tick - tempo.tick) * tempo.microsecondsPerQuarter;
                // Saturates on overflow, so that the end does not wrap to a small number and let
                // the walk pass the segment holding the target.
                if (__builtin_add_overflow(segmentStart, length, &segmentEnd)) segmentEnd = UINT64_MAX;
            }
            if (target < segmentEnd || i + 1 == tempos.size()) {
                const uint64_t ticks = roundedQuotient(target - segmentStart, tempo.microsecondsPerQuarter);
                if (ticks > maxSongTick - tempo.tick) return beyond();
                tick = tempo.tick + ticks;
                break;
            }
            segmentStart = segmentEnd;
        }
    }
    if (tick > maxSongTick) return beyond();
    return static_cast<uint32_t>(tick);
}

}  // namespace

std::optional<uint32_t> songTick(const std::string& time, const TimeMap& map, std::string& error) {
    error.clear();
    if (time.empty()) {
        error = "no time; expected TICKS, BAR:BEAT[:TICK] or SECONDS with \"s\", e.g. 1920, 2:1 or 12.5s";
        return std::nullopt;
    }
    if (time[0] == '-') {
        error = quotedTime(time) + "negative; times count from the start of the song";
        return std::nullopt;
    }
    // Tested before the colon, so "1:2s" is refused as seconds, not as bars and beats.
    if (time.back() == 's') return fromSeconds(time, map, error);
    if (time.find(':') != std::string::npos) return fromBarBeat(time, map, error);
    if (isDigits(time)) return fromTicks(time, error);
    error = quotedTime(time) + "expected TICKS, BAR:BEAT[:TICK] or SECONDS with \"s\", e.g. 1920, 2:1 or 12.5s";
    return std::nullopt;
}

bool splitTimedSetting(const std::string& text, std::string& time, std::string& setting) {
    const std::vector<std::string> fields = splitFields(text);
    // Fields of what times are made of count as the time even when they make
    // none, so that "1:1:-1:Channel=2" is a wrong time, not a pin "-1:Channel".
    const auto timeLike = [](const std::string& field) {
        return !field.empty() && field.find_first_not_of("0123456789+-.s") == std::string::npos;
    };
    // A seconds field is a whole time by itself, so in "12.5s:3:X=1" the setting is "3:X=1".
    // Otherwise up to three fields are taken, stopping before the last, which leaves something for
    // the setting.
    std::size_t taken = 0;
    if (fields.size() > 1 && isSecondsField(fields[0]))
        taken = 1;
    else
        while (taken < 3 && taken + 1 < fields.size() && timeLike(fields[taken])) ++taken;
    if (taken == 0) return false;
    time.clear();
    for (std::size_t i = 0; i < taken; ++i) time += (i ? ":" : "") + fields[i];
    // time repeats the text's leading fields with their colons, so its length plus one skips the
    // colon after it; that colon exists because the last field is never taken.
    setting = text.substr(time.size() + 1);
    return !setting.empty();
}

}  // namespace semhost
