/*
 * Takes songs through a module, from the command's arguments to written files and an exit status.
 * runCommand turns the arguments into a RunRequest and hands it to runOne for a single output or
 * to runBatch for a directory of them. Both paths read a song with readSong, turn times into ticks
 * along that song's own map in optionsFor, run it through playSong and write it with commitSong.
 * Errors travel as Failure: in a batch, those met while playing a song are kept in its
 * FileOutcome, while those met in the checks beforehand end the whole command.
 */
#include "host/semhost/run_command.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <system_error>
#include <thread>

#include "framework/midi_word.h"
#include "host/semhost/command_line.h"
#include "host/semhost/console.h"
#include "host/semhost/decimal.h"
#include "host/semhost/description.h"
#include "host/semhost/failure.h"
#include "host/semhost/files.h"
#include "host/semhost/info.h"
#include "host/semhost/settings_file.h"

namespace semhost {

namespace {

// Compared in timeMapOf with the first data byte of a meta event, which holds its type.
constexpr uint8_t metaTempo = 0x51;
constexpr uint8_t metaTimeSignature = 0x58;
constexpr unsigned maxJobs = 1024;

// Drops spaces and tabs at both ends only; a text of nothing else becomes empty, which
// splitSetting then refuses. For " ab " first is 1 and the last kept index 2, so 2 - 1 + 1 = 2
// characters are taken.
std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A text shorter than start compares unequal, so no length check is needed.
bool startsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

// A message as one line, whatever a module's texts or a system message hold.
std::string oneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// Splits "PIN=LABEL" at the last '=': labels never hold one, pin names might.
bool splitSetting(const std::string& text, std::string& pin, std::string& label) {
    // "a=b=3" gives pin "a=b" and label "3". Without a '=' the outputs are left untouched, but an
    // empty side is found only after both were assigned, so callers must not use them on false.
    const std::size_t equals = text.rfind('=');
    if (equals == std::string::npos) return false;
    pin = trimmed(text.substr(0, equals));
    label = trimmed(text.substr(equals + 1));
    return !pin.empty() && !label.empty();
}

// A change as the user gave it, before the song says which tick its time is.
struct TimedText {
    std::string argument;   // names it: `--at "2:1:Channel=3"`, or `FILE: at[0]`
    std::string timeWhere;  // names its time: the argument, or `FILE: at[0].time`
    std::string time, pin, label;
};

// Only splits the text; the time stays as written, because its tick depends on a song that is not
// read yet. resolveTime finishes the job once per song.
TimedText parseTimedText(const std::string& text) {
    TimedText at;
    // Set before the split, so that the error below can already name the argument. On the command
    // line the time has no place of its own, hence one name for both.
    at.argument = at.timeWhere = "--at " + quoted(text);
    std::string setting;
    if (!splitTimedSetting(text, at.time, setting) || !splitSetting(setting, at.pin, at.label))
        throw Failure(at.argument +
                      ": expected TIME:PIN=LABEL, TIME in ticks, as BAR:BEAT[:TICK] or in seconds, e.g. "
                      "\"1920:Program Out=10\", \"2:1:Program Out=10\" or \"12.5s:Channel=2\"");
    return at;
}

// Errors about the time are reported under timeWhere, while the setting keeps argument, the name
// of the whole change, for whatever is reported about its pin or label later.
TimedSetting resolveTime(const TimedText& at, const TimeMap& map) {
    std::string error;
    const std::optional<uint32_t> tick = songTick(at.time, map, error);
    if (!tick) throw Failure(at.timeWhere + ": " + error);
    TimedSetting setting;
    setting.argument = at.argument;
    setting.tick = *tick;
    setting.pin = at.pin;
    setting.label = at.label;
    return setting;
}

// Everything `run` was asked to do, checked before any file is touched.
struct RunRequest {
    std::string module;
    std::vector<std::string> inputs;
    // Which of output and outDir is filled follows batch; the other stays empty.
    std::string output;  // one song
    std::string outDir;  // a batch
    bool batch = false;
    std::vector<PinSetting> sets;
    std::vector<TimedText> ats;
    bool trace = false, json = false, extend = false, quiet = false, strict = false;
    // parseRequest replaces this with the -j value or the number of hardware threads, so it is at
    // least 1 by the time a song is played.
    unsigned jobs = 1;
};

// "01024" passes with its five characters, "001024" does not, and "0" parses but is refused as a
// count. The upper bound also makes the narrowing cast lossless.
unsigned parseJobs(const std::string& text) {
    uint64_t number = 0;
    // Five characters at most, leading zeros and all, as -j has always taken.
    if (text.size() > 5 || !parseDecimal(text, maxJobs, number) || number == 0)
        throw Failure("-j " + quoted(text) + ": expected a number of files at a time, from 1 to " +
                      std::to_string(maxJobs));
    return static_cast<unsigned>(number);
}

// Expects the positional words to be counted already: it reads words[0], and without --out-dir
// words[1] and words[2], with no check of its own. Settings files are read here, so a mistake in
// one is reported before a song is opened or the module loaded.
RunRequest parseRequest(const Arguments& arguments) {
    RunRequest request;
    const std::vector<std::string>& words = arguments.positional;
    request.module = words[0];
    request.batch = arguments.has("--out-dir");
    if (request.batch) {
        request.outDir = arguments.value("--out-dir");
        // outputIn looks at the last character of the directory, so an empty one must not get past
        // this point.
        if (request.outDir.empty()) throw Failure("--out-dir needs a directory");
        request.inputs.assign(words.begin() + 1, words.end());
    } else {
        request.inputs = {words[1]};
        request.output = words[2];
    }
    request.trace = arguments.has("--trace");
    request.json = arguments.has("--json");
    request.extend = arguments.has("--extend");
    request.strict = arguments.has("--strict");
    request.quiet = quiet(arguments);
    if (arguments.has("-j")) {
        request.jobs = parseJobs(arguments.value("-j"));
    } else {
        // hardware_concurrency may return 0 when the number is unknown; max turns that into one
        // job.
        request.jobs = std::max(1u, std::thread::hardware_concurrency());
    }

    // In the order given: a later file's settings are written after an
    // earlier one's, and its changes at a tick made after them.
    const std::vector<std::string>& settingsFiles = arguments.values("--settings");
    // Counted before the first file is read, since a second read of standard input would find it
    // used up. The check in the loop does the same for a song that comes from there.
    if (std::count(settingsFiles.begin(), settingsFiles.end(), "-") > 1)
        throw Failure("--settings -: standard input can be read once");
    for (const std::string& file : settingsFiles) {
        if (file == "-" && std::count(request.inputs.begin(), request.inputs.end(), "-"))
            throw Failure("--settings -: standard input is INPUT.mid already");
        // The pins and labels of a file are trimmed here, as splitSetting trims those of the
        // command line, so both sources give equal settings for equal text.
        const SettingsFile settings = readSettingsFile(file);
        for (const SettingsFile::Set& set : settings.sets)
            request.sets.push_back({set.where, trimmed(set.pin), trimmed(set.label)});
        for (const SettingsFile::At& at : settings.ats)
            request.ats.push_back({at.where, at.where + ".time", at.time, trimmed(at.pin), trimmed(at.label)});
    }
    // Appended after those of the files, so the command line comes last in the order described
    // above.
    for (const std::string& set : arguments.values("--set")) request.sets.push_back(parsePinSetting(set));
    for (const std::string& at : arguments.values("--at")) request.ats.push_back(parseTimedText(at));
    return request;
}

std::string nameOf(const std::string& path) { return path == "-" ? "standard input" : path; }

// The song takes over the bytes by move. mayMap is false where the output is the same file as the
// input, so that the song does not depend on a mapping of a file about to be replaced.
InputSong readSong(const std::string& path, bool strict, bool mayMap = true) {
    InputBytes bytes = readInputBytes(path, mayMap);
    smf::ReadOptions options;
    options.strict = strict;
    return InputSong(std::move(bytes), options, nameOf(path));
}

// Nothing is written unless the whole song can be; it streams into OUTPUT.
void commitSong(const OutputFile& output, smf::Writer& song) {
    // ok() is asked before commit is called, so a song that cannot be written never reaches the
    // output. The path "-" is spelled out for the message.
    const std::string& path = output.path();
    if (!song.ok())
        throw Failure((path == "-" ? std::string("standard output") : path) +
                      ": cannot write the result: " + song.error());
    // finish runs inside commit and writes through the sink it is given, so song must stay alive
    // until commit returns, which capturing it by reference relies on.
    output.commit([&song](const OutputFile::Sink& sink) { return song.finish(sink); });
}

// The run's options for this song: every time a tick along its map, and
// none past its end unless --extend.
RunOptions optionsFor(const RunRequest& request, const InputSong& song) {
    // The first change that cannot be placed ends the song with a Failure. A tick equal to the end
    // is still inside: in a song ending at 1920, tick 1920 is taken and tick 1921 needs --extend.
    RunOptions options;
    options.sets = request.sets;
    options.extend = request.extend;
    if (request.ats.empty()) return options;  // the song's times are walked for only when wanted
    const TimeMap& map = song.timeMap();
    const uint32_t end = song.end();
    for (const TimedText& at : request.ats) {
        TimedSetting setting = resolveTime(at, map);
        if (setting.tick > end && !request.extend) {
            // Compared with the time as typed to choose the wording: "2000" reads as "tick 2000 is
            // past the end", while "2:1" is shown together with the tick it came to, so the user
            // can see how it was understood.
            const std::string tick = std::to_string(setting.tick);
            throw Failure(
                at.timeWhere + ": " +
                (at.time == tick ? "tick " + tick + " is" : "time " + quoted(at.time) + " is tick " + tick + ",") +
                " past the end of the song at tick " + std::to_string(end) + " (--extend allows it)");
        }
        options.ats.push_back(std::move(setting));
    }
    return options;
}

// Times are resolved first, so a bad one throws before the module sees the song. A null trace or
// knownPins is passed on as it is; runOne leaves knownPins null, and playFile leaves trace null.
RunResult playSong(const Library& library, const RunRequest& request, const InputSong& song,
                   std::ostream* trace = nullptr, const std::vector<PinDescription>* knownPins = nullptr) {
    RunOptions options = optionsFor(request, song);
    options.trace = trace;
    options.knownPins = knownPins;
    return runSong(library, song, options);
}

// ---- One song ---------------------------------------------------------

int runOne(const RunRequest& request, std::ostream& out, std::ostream& err) {
    const std::string& input = request.inputs[0];
    // Refused before anything is read or loaded: a read-only OUTPUT, the module itself.
    const OutputFile output = OutputFile::open(request.output, request.module);
    // An empty identity stands for an input that cannot be compared, such as standard input. The
    // test for it in the next statement keeps two empty identities from counting as the same file.
    const std::string inputFile = input == "-" ? std::string() : fileIdentity(input);
    const bool alsoOutput = !inputFile.empty() && request.output != "-" && inputFile == fileIdentity(request.output);
    const InputSong song = readSong(input, request.strict, !alsoOutput);
    const std::unique_ptr<Library> library = openLibrary(request.module);
    // With the song on standard output, what else was asked for goes beside it.
    std::ostream& report = request.output == "-" ? err : out;
    const RunResult run = playSong(*library, request, song, request.trace ? &report : nullptr);
    commitSong(output, *run.song);

    // --quiet silences the warnings but not the JSON, which was asked for by name. Warnings go to
    // err whichever stream the report uses.
    if (request.json) report << summaryJson(input, request.output, run.summary) << '\n';
    if (!request.quiet)
        for (const std::string& warning : run.summary.warnings) err << "semhost: warning: " << warning << '\n';
    return 0;
}

// ---- A batch ----------------------------------------------------------

std::string outputIn(const std::string& directory, const std::string& name) {
    const char last = directory.back();
#ifdef _WIN32
    // After ':' no separator is added: "D:" plus "a.mid" must stay "D:a.mid", relative to the
    // current directory of that drive, since "D:\a.mid" would name its root.
    if (last == '/' || last == '\\' || last == ':') return directory + name;
    // Keeps the user's own style of separator: "out" becomes "out\a.mid", "x/out" becomes
    // "x/out/a.mid".
    return directory + (directory.find('/') == std::string::npos ? "\\" : "/") + name;
#else
    return directory + (last == '/' ? "" : "/") + name;
#endif
}

// Two inputs of one name would write the same output; on Windows names
// differing only in case do too.
std::string outputKey(std::string name) {
#ifdef _WIN32
    // Folds the letters A to Z only, so "Song.MID" and "song.mid" share one key. The key serves
    // for comparing; the output keeps the name as given.
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
#endif
    return name;
}

// Pins and labels are the same for every song of a batch: a wrong one is
// one error for the whole batch, found on an empty song before any plays.
void checkSettings(const Library& library, const RunRequest& request) {
    smf::Song empty;
    // The one track has no events; it gives the run a song with a track to work on.
    empty.tracks.resize(1);
    RunOptions options;
    options.sets = request.sets;
    for (const TimedText& at : request.ats) {
        // The tick stays as TimedSetting starts it, as only the pin and the label matter here.
        TimedSetting setting;
        setting.argument = at.argument;
        setting.pin = at.pin;
        setting.label = at.label;
        options.ats.push_back(setting);
    }
    runSong(library, empty, options);
}

// The default is a failure: ok turns true only as the last step of a song that was written, and
// summary is filled only then.
struct FileOutcome {
    // Set by the workers of playInParallel, which waits on it. The loop that plays one song at a
    // time does not use it.
    bool done = false;
    bool ok = false;
    std::string error;  // one line naming the file, without "semhost: "
    RunSummary summary;
};

// Turns what goes wrong with one song into its outcome, so that the others still play. On a worker
// thread this is essential: an exception leaving the thread's function would end the program
// through std::terminate.
FileOutcome playFile(const Library& library, const std::vector<PinDescription>& pins, const RunRequest& request,
                     const std::string& input, const std::string& output) {
    FileOutcome outcome;
    try {
        // Sync::later leaves the syncing to runBatch, which does it once for the directory after
        // the last song.
        const OutputFile file = OutputFile::open(output, request.module, OutputFile::Sync::later);
        const InputSong song = readSong(input, request.strict);
        RunResult run = playSong(library, request, song, nullptr, &pins);
        commitSong(file, *run.song);
        outcome.summary = std::move(run.summary);
        outcome.ok = true;
        return outcome;
    } catch (const Failure& failure) {
        outcome.error = failure.what();
    } catch (const std::bad_alloc&) {
        // std::bad_alloc is itself a std::exception, so this clause has to stand before the
        // general one.
        outcome.error = "out of memory";
    } catch (const std::exception& error) {
        outcome.error = std::string("internal error: ") + error.what();
    }
    // Names the file unless the message starts with it already: "out of memory" for a.mid becomes
    // "a.mid: out of memory", while a text starting with "a.mid: " is left alone.
    if (!startsWith(outcome.error, input + ": ") && !startsWith(outcome.error, output + ": "))
        outcome.error = input + ": " + outcome.error;
    outcome.error = oneLine(outcome.error);
    return outcome;
}

// "played 3 of 43 files", redrawn in place on a terminal and nowhere else.
class Progress {
public:
    Progress(std::ostream& err, bool shown) : err_(err), shown_(shown) {}
    // Clears the old line first, because a redraw starts at the left edge and would leave the tail
    // of a longer line standing. The width kept is that of this text, 20 for "played 9 of 43
    // files".
    void show(std::size_t finished, std::size_t failed, std::size_t total) {
        if (!shown_) return;
        std::string line = "played " + std::to_string(finished) + " of " + std::to_string(total) + " files";
        if (failed) line += " (" + std::to_string(failed) + " failed)";
        clear();
        err_ << line << std::flush;
        width_ = line.size();
    }
    // Before any other line, and at the end.
    void clear() {
        // Blanks exactly the characters last drawn. The width stays 0 when nothing was shown, so a
        // Progress that is off writes nothing here, and a second call in a row does nothing.
        if (width_) err_ << '\r' << std::string(width_, ' ') << '\r' << std::flush;
        width_ = 0;
    }

private:
    std::ostream& err_;
    bool shown_;
    std::size_t width_ = 0;
};

// The three lists run in parallel: index i is the same song in the inputs, outputs and outcomes. A
// failed song gets an object with its error in place of the summary.
std::string batchJson(const RunRequest& request, const std::vector<std::string>& outputs,
                      const std::vector<FileOutcome>& outcomes, std::size_t failed) {
    std::string text = "{\n  \"songs\": [";
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        text += i ? ",\n" : "\n";
        std::string song;
        if (outcomes[i].ok) {
            song = summaryJson(request.inputs[i], outputs[i], outcomes[i].summary);
        } else {
            song = "{\n  \"input\": " + jsonString(request.inputs[i]) + ",\n  \"output\": " + jsonString(outputs[i]) +
                   ",\n  \"error\": " + jsonString(outcomes[i].error) + "\n}";
        }
        // Indented as the array's items.
        for (std::size_t start = 0; start < song.size();) {
            // summaryJson ends without a newline, so find fails on the last line and min puts its
            // end at the size of the text. Then no newline is added, and start passes the size and
            // ends the loop.
            const std::size_t end = std::min(song.find('\n', start), song.size());
            text += "    " + song.substr(start, end - start) + (end < song.size() ? "\n" : "");
            start = end + 1;
        }
    }
    // With no songs the bracket closes right behind the opening one, giving "[],".
    text += outcomes.empty() ? "],\n" : "\n  ],\n";
    text += "  \"played\": " + std::to_string(outcomes.size() - failed) + ",\n";
    text += "  \"failed\": " + std::to_string(failed) + "\n}\n";
    return text;
}

// Plays the songs on up to `jobs` threads of one library (instances of one
// library may run on separate threads), reporting each as soon as it and
// those before it are done.
template <class Play, class Report>
void playInParallel(unsigned jobs, std::vector<FileOutcome>& outcomes, const Play& play, const Report& report) {
    const std::size_t total = outcomes.size();
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t finished = 0;
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // The counter gives each index to one worker. It runs past total by one for each worker
        // that finds nothing left, which is how the loops end.
        for (std::size_t i; (i = next++) < total;) {
            // Played outside the lock, or the workers would take turns. Only storing the result
            // and counting it need the mutex.
            FileOutcome outcome = play(i);
            outcome.done = true;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                outcomes[i] = std::move(outcome);
                ++finished;
            }
            // One waiter is enough to wake, since only the calling thread waits on this condition.
            changed.notify_one();
        }
    };
    // Joined however this function ends: a running thread must not outlive it.
    struct Threads : std::vector<std::thread> {
        ~Threads() {
            for (std::thread& thread : *this) thread.join();
        }
    } threads;
    try {
        // No more threads than songs: 8 jobs for 3 songs start 3.
        for (unsigned j = 0; j < std::min<std::size_t>(jobs, total); ++j) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // If some threads did start, they share out all the songs and the failed start only costs
        // speed. The call must come before the lock below is taken, because work locks the same
        // mutex, which is not recursive.
        if (threads.empty()) work();  // no thread to be had: play them here
    }

    std::size_t reported = 0;
    // Declared after threads, so on leaving it is released before the join; joining with the mutex
    // held could leave a worker waiting for it forever.
    std::unique_lock<std::mutex> lock(mutex);
    for (std::size_t shown = 0; reported < total;) {
        // Wakes for the next song in order or for any newly finished one. With three songs where
        // the third ends first, report(0, 0, 1) only moves the progress; the first then gives
        // report(0, 1, 2), and the second releases both that remain with report(1, 3, 3).
        changed.wait(lock, [&] { return outcomes[reported].done || finished != shown; });
        shown = finished;
        const std::size_t from = reported;
        while (reported < total && outcomes[reported].done) ++reported;
        // Printing must not hold up the workers. Reading the outcomes unlocked is sound because a
        // done entry is not written again.
        lock.unlock();
        report(from, reported, shown);
        lock.lock();
    }
}

// Everything that can refuse the whole batch is checked before the first song plays: names, then
// the module, then the settings, then inputs that would be overwritten. These checks throw; from
// there on a song's failure is only counted.
int runBatch(const RunRequest& request, std::ostream& out, std::ostream& err) {
    std::vector<std::string> outputs;
    std::map<std::string, std::string> writers;  // output, by key: the input that writes it
    for (const std::string& input : request.inputs) {
        if (input == "-") throw Failure("--out-dir: standard input (\"-\") has no file name to write under");
        const std::string name = fileNameOf(input);
        if (name.empty() || name == "." || name == "..")
            throw Failure(input + ": no file name to write under " + request.outDir);
        outputs.push_back(outputIn(request.outDir, name));
        // emplace keeps the entry that is there, so on a clash writer still names the earlier
        // input. "a/x.mid" and "b/x.mid" clash, and so does one file listed twice.
        const auto [writer, added] = writers.emplace(outputKey(name), input);
        if (!added)
            throw Failure("--out-dir: " + quoted(writer->second) + " and " + quoted(input) +
                          " would both be written to " + outputs.back());
    }
    const std::unique_ptr<Library> library = openLibrary(request.module);
    checkSettings(*library, request);
    // One mistyped --out-dir must not cost every source file.
    std::map<std::string, std::string> inputFiles;  // input, by the file it names
    for (const std::string& input : request.inputs) {
        const std::string identity = fileIdentity(input);
        // Empty identities are not stored, so an output whose own identity comes back empty
        // matches nothing below.
        if (!identity.empty()) inputFiles.emplace(identity, input);
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        // Each output is looked up among all inputs, not just its own, since writing one song
        // could replace the source of another.
        const auto input = inputFiles.find(fileIdentity(outputs[i]));
        if (input != inputFiles.end())
            throw Failure("--out-dir: " + outputs[i] + " is the input " + quoted(input->second) +
                          "; a batch does not replace its own inputs (nothing was played)");
    }
    // The module's texts, read once for every song.
    const std::vector<PinDescription> pins = readModuleInfo(*library).pins;
    // Made only after the checks, so a refused batch leaves no new directory behind.
    makeDirectory(request.outDir);

    const std::size_t total = request.inputs.size();
    std::vector<FileOutcome> outcomes(total);
    Progress progress(err, !request.quiet && standardErrorIsTerminal());
    // Changed only by report, which runs on this thread even when workers play, so it needs no
    // lock.
    std::size_t failed = 0;
    // Reports the files from `from` up to `to`, in the order given.
    const auto report = [&](std::size_t from, std::size_t to, std::size_t finished) {
        for (std::size_t i = from; i < to; ++i) {
            const FileOutcome& outcome = outcomes[i];
            if (!outcome.ok) ++failed;
            // The progress line must be gone before something else is printed, or the text would
            // run on behind it. Errors are printed under --quiet too.
            if (!outcome.ok || (!request.quiet && !outcome.summary.warnings.empty())) progress.clear();
            if (!outcome.ok) err << "semhost: " << outcome.error << '\n';
            if (!request.quiet)
                for (const std::string& warning : outcome.summary.warnings)
                    err << "semhost: warning: " << request.inputs[i] << ": " << oneLine(warning) << '\n';
        }
        progress.show(finished, failed, total);
    };
    const auto play = [&](std::size_t i) { return playFile(*library, pins, request, request.inputs[i], outputs[i]); };

    if (request.jobs <= 1 || total <= 1) {
        // One at a time, here: a worker would only add a hand-over per song.
        for (std::size_t i = 0; i < total; ++i) {
            outcomes[i] = play(i);
            report(i, i + 1, i + 1);
        }
    } else {
        playInParallel(request.jobs, outcomes, play, report);
    }
    // Runs in this order so that the closing line starts on a clean row and is printed only after
    // the files were synced.
    progress.clear();
    syncWrittenFiles(request.outDir);

    if (request.json) out << batchJson(request, outputs, outcomes, failed);
    if (!request.quiet)
        err << "played " << total - failed << " of " << total << " files into " << request.outDir
            << (failed ? "; " + std::to_string(failed) + " failed" : std::string()) << '\n';
    // One failed song makes the status 1, although the others were written.
    return failed ? 1 : 0;
}

}  // namespace

PinSetting parsePinSetting(const std::string& text) {
    PinSetting setting;
    setting.argument = "--set " + quoted(text);
    // "Program In = 6" gives pin "Program In" and label "6"; "=6" and "3=" throw, as both sides
    // need text.
    if (!splitSetting(text, setting.pin, setting.label))
        throw Failure(setting.argument + ": expected PIN=LABEL, e.g. \"Program In=6\" or \"3=6\"");
    return setting;
}

TimedSetting parseTimedSetting(const std::string& text, const TimeMap& map) {
    return resolveTime(parseTimedText(text), map);
}

TimeMap timeMapOf(const smf::Song& song) {
    TimeMap map;
    map.division = song.division;
    // min covers a format 2 song without tracks, where there is no track 0 to read.
    const std::size_t tracks = song.format == 2 ? std::min<std::size_t>(song.tracks.size(), 1) : song.tracks.size();
    for (std::size_t t = 0; t < tracks; ++t)
        for (const smf::Event& event : song.tracks[t].events) {
            if (event.kind != smf::Event::Kind::meta || event.data.empty()) continue;
            const std::vector<uint8_t>& d = event.data;
            // The three bytes are the microseconds per quarter note, high byte first: 07 A1 20 is
            // 500000, or 120 beats per minute. Events too short for their values are skipped.
            // Entries are added track by track, so across tracks they need not be in tick order.
            if (d[0] == metaTempo && d.size() >= 4)
                map.tempos.push_back({event.tick, uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3]});
            else if (d[0] == metaTimeSignature && d.size() >= 3)
                map.timeSignatures.push_back({event.tick, d[1], d[2]});
        }
    return map;
}

// The last event counts as well, for a track whose endTick lies before it: endTick 960 with a last
// event at 1000 gives 1000. back() is the latest event only if a track's events are in tick order.
// A song without tracks ends at 0.
uint32_t songEnd(const smf::Song& song) {
    uint32_t end = 0;
    for (const smf::Track& track : song.tracks) {
        end = std::max(end, track.endTick);
        if (!track.events.empty()) end = std::max(end, track.events.back().tick);
    }
    return end;
}

// Channels count from 0 inside and from 1 in the text. Each list item brings its own leading
// newline or comma, so no trailing comma arises and an empty warnings list closes as "[]".
std::string summaryJson(const std::string& input, const std::string& output, const RunSummary& summary) {
    uint64_t in = 0, out = 0;
    std::string channels;
    for (int channel = 0; channel < midi::channelCount; ++channel) {
        in += summary.messagesIn[channel];
        out += summary.messagesOut[channel];
        channels += std::string(channel ? ",\n" : "\n") + "    {\"channel\": " + std::to_string(channel + 1) +
                    ", \"messagesIn\": " + std::to_string(summary.messagesIn[channel]) +
                    ", \"messagesOut\": " + std::to_string(summary.messagesOut[channel]) + "}";
    }
    std::string warnings;
    for (const std::string& warning : summary.warnings)
        warnings += std::string(warnings.empty() ? "\n" : ",\n") + "    " + jsonString(warning);
    std::string text = "{\n";
    text += "  \"input\": " + jsonString(input == "-" ? "standard input" : input) + ",\n";
    text += "  \"output\": " + jsonString(output == "-" ? "standard output" : output) + ",\n";
    text += "  \"messagesIn\": " + std::to_string(in) + ",\n";
    text += "  \"messagesOut\": " + std::to_string(out) + ",\n";
    text += "  \"channels\": [" + channels + "\n  ],\n";
    text += "  \"programChangesRewritten\": " + std::to_string(summary.programChangesRewritten) + ",\n";
    text += "  \"settingChanges\": " + std::to_string(summary.settingChanges) + ",\n";
    text += "  \"resends\": " + std::to_string(summary.resends) + ",\n";
    text += "  \"resentMessages\": " + std::to_string(summary.resentMessages) + ",\n";
    text += "  \"warnings\": [" + warnings + (warnings.empty() ? "]\n" : "\n  ]\n");
    return text + "}";
}

// Returns 0 or 1; a Failure from parsing or from either path is left for the caller to catch.
int runCommand(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    const RunRequest request = parseRequest(arguments);
    return request.batch ? runBatch(request, out, err) : runOne(request, out, err);
}

}  // namespace semhost
