#include "host/semhost/run/batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <new>
#include <ostream>
#include <set>
#include <system_error>
#include <thread>

#include "host/semhost/console.h"
#include "host/semhost/description.h"
#include "host/semhost/failure.h"
#include "host/semhost/files.h"
#include "host/semhost/run/report.h"
#include "host/semhost/run/run_command.h"
#include "host/text/path_names.h"

namespace semhost {

namespace {

bool startsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

namespace fs = std::filesystem;

// The inputs' folders below their longest common parent, each with its file
// name: "a/notes.mid" and "b/notes.mid" give "a/notes.mid" and
// "b/notes.mid", "x/a/notes.mid" and "x/notes.mid" give "a/notes.mid" and
// "notes.mid". Paths are compared as written, made absolute and without "."
// and ".." parts, links not followed. Empty when they have no common parent
// (two drives).
std::vector<std::string> belowCommonParent(const std::vector<std::string>& inputs) {
    std::vector<fs::path> paths;
    for (const std::string& input : inputs) paths.push_back(fs::absolute(fs::u8path(input)).lexically_normal());
    fs::path common = paths[0].parent_path();
    for (const fs::path& path : paths) {
        fs::path shared;
        auto a = common.begin();
        const fs::path folder = path.parent_path();
        for (auto b = folder.begin(); a != common.end() && b != folder.end() && *a == *b; ++a, ++b) shared /= *a;
        common = shared;
    }
    if (common.empty()) return {};
    std::vector<std::string> relative;
    for (const fs::path& path : paths) relative.push_back(path.lexically_relative(common).u8string());
    return relative;
}

FileOutcome playFile(const Library& library, const std::vector<PinDescription>& pins, const RunRequest& request,
                     const std::string& input, const std::string& output, const std::vector<OutputRequest>& others) {
    FileOutcome outcome;
    outcome.outputs = others;
    try {
        const OutputFile file = OutputFile::open(output, request.module, OutputFile::Sync::later);
        const std::vector<OutputFile> otherFiles = openOtherOutputs(others, request.module, OutputFile::Sync::later);
        const InputSong song = readSong(input, request.strict);
        RunResult run = playSong(library, request, song, nullptr, &pins, &others);
        for (const auto& other : run.others)
            if (!other->ok()) throw Failure("cannot write the result: " + other->error());
        commitSong(file, *run.song);
        commitOthers(otherFiles, run);
        outcome.summary = std::move(run.summary);
        outcome.ok = true;
        return outcome;
    } catch (const Failure& failure) {
        outcome.error = failure.what();
    } catch (const std::bad_alloc&) {
        outcome.error = "out of memory";
    } catch (const std::exception& error) {
        outcome.error = std::string("internal error: ") + error.what();
    }
    if (!startsWith(outcome.error, input + ": ") && !startsWith(outcome.error, output + ": "))
        outcome.error = input + ": " + outcome.error;
    outcome.error = singleLine(outcome.error);
    return outcome;
}

// "played 3 of 43 files", redrawn in place on a terminal and nowhere else.
class Progress {
public:
    Progress(std::ostream& err, bool shown) : err_(err), shown_(shown) {}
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
        if (width_) err_ << '\r' << std::string(width_, ' ') << '\r' << std::flush;
        width_ = 0;
    }

private:
    std::ostream& err_;
    bool shown_;
    std::size_t width_ = 0;
};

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
        for (std::size_t i; (i = next++) < total;) {
            FileOutcome outcome = play(i);
            outcome.done = true;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                outcomes[i] = std::move(outcome);
                ++finished;
            }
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
        for (unsigned j = 0; j < std::min<std::size_t>(jobs, total); ++j) threads.emplace_back(work);
    } catch (const std::system_error&) {
        if (threads.empty()) work();  // no thread to be had: play them here
    }

    std::size_t reported = 0;
    std::unique_lock<std::mutex> lock(mutex);
    for (std::size_t shown = 0; reported < total;) {
        changed.wait(lock, [&] { return outcomes[reported].done || finished != shown; });
        shown = finished;
        const std::size_t from = reported;
        while (reported < total && outcomes[reported].done) ++reported;
        lock.unlock();
        report(from, reported, shown);
        lock.lock();
    }
}

// Where each input is written below DIR: <its file name>, or, when two
// inputs share a name, <its path below the inputs' longest common parent>.
// Two inputs that would still meet are refused.
std::vector<std::string> batchNames(const RunRequest& request) {
    std::vector<std::string> names;
    bool shared = false;
    std::map<std::string, std::string> writers;  // output, by key: the input that writes it
    for (const std::string& input : request.inputs) {
        if (isStandardStream(input)) throw Failure("--out-dir: standard input (\"-\") has no file name to write under");
        const std::string name = fileNameOf(input);
        if (name.empty() || name == "." || name == "..")
            throw Failure(input + ": no file name to write under " + request.outDir);
        names.push_back(name);
        shared |= !writers.emplace(outputKey(name), input).second;
    }
    if (shared) {
        const std::vector<std::string> below = belowCommonParent(request.inputs);
        if (!below.empty()) names = below;
    }
    writers.clear();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto [writer, added] = writers.emplace(outputKey(names[i]), request.inputs[i]);
        if (!added)
            throw Failure("--out-dir: " + semhost::quoted(writer->second) + " and " +
                          semhost::quoted(request.inputs[i]) + " would both be written to " +
                          outputIn(request.outDir, names[i]));
    }
    return names;
}

// Makes the folders an output lies in below DIR, which is there already.
void makeFoldersFor(const std::string& outDir, const std::string& output) {
    for (std::size_t at = output.find_first_of(directorySeparators, outDir.size() + 1); at != std::string::npos;
         at = output.find_first_of(directorySeparators, at + 1))
        makeDirectory(output.substr(0, at));
}

// Each song's --output files: under each "PIN=DIR" as its song is under --out-dir.
std::vector<std::vector<OutputRequest>> otherOutputs(const RunRequest& request, const std::vector<std::string>& names) {
    std::vector<std::vector<OutputRequest>> others(names.size());
    std::set<std::string> folders = {request.outDir, fileIdentity(request.outDir)};
    for (const OutputRequest& each : request.outputs) {
        const std::string identity = fileIdentity(each.file);
        if (!folders.insert(each.file).second || (!identity.empty() && !folders.insert(identity).second))
            throw Failure(each.argument + ": " + each.file + " is another output's folder; each takes one of its own");
        for (std::size_t i = 0; i < names.size(); ++i) {
            OutputRequest song = each;
            song.file = outputIn(each.file, names[i]);
            others[i].push_back(std::move(song));
        }
    }
    return others;
}

}  // namespace

int runBatch(const RunRequest& request, std::ostream& out, std::ostream& err) {
    const std::vector<std::string> names = batchNames(request);
    std::vector<std::string> outputs;
    for (const std::string& name : names) outputs.push_back(outputIn(request.outDir, name));
    const std::vector<std::vector<OutputRequest>> others = otherOutputs(request, names);
    const std::unique_ptr<Library> library = openLibrary(request.module);
    checkSettings(*library, request);
    // One mistyped --out-dir must not cost every source file.
    std::map<std::string, std::string> inputFiles;  // input, by the file it names
    for (const std::string& input : request.inputs) {
        const std::string identity = fileIdentity(input);
        if (!identity.empty()) inputFiles.emplace(identity, input);
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        std::vector<std::pair<std::string, std::string>> written = {{"--out-dir", outputs[i]}};
        for (const OutputRequest& other : others[i]) written.emplace_back(other.argument, other.file);
        for (const auto& [option, file] : written) {
            const auto input = inputFiles.find(fileIdentity(file));
            if (input != inputFiles.end())
                throw Failure(option + ": " + file + " is the input " + semhost::quoted(input->second) +
                              "; a batch does not replace its own inputs (nothing was played)");
        }
    }
    // The module's texts, read once for every song.
    const std::vector<PinDescription> pins = readModuleInfo(*library).pins;
    makeDirectory(request.outDir);
    for (const std::string& output : outputs) makeFoldersFor(request.outDir, output);
    for (const OutputRequest& each : request.outputs) {
        makeDirectory(each.file);
        for (const std::vector<OutputRequest>& song : others)
            for (const OutputRequest& other : song)
                if (other.argument == each.argument) makeFoldersFor(each.file, other.file);
    }

    const std::size_t total = request.inputs.size();
    std::vector<FileOutcome> outcomes(total);
    Progress progress(err, !request.quiet && standardErrorIsTerminal());
    std::size_t failed = 0;
    // Reports the files from `from` up to `to`, in the order given.
    const auto report = [&](std::size_t from, std::size_t to, std::size_t finished) {
        for (std::size_t i = from; i < to; ++i) {
            const FileOutcome& outcome = outcomes[i];
            if (!outcome.ok) ++failed;
            if (!outcome.ok || (!request.quiet && !outcome.summary.warnings.empty())) progress.clear();
            if (!outcome.ok) err << "semhost: " << oneLine(outcome.error) << '\n';
            if (!request.quiet)
                for (const std::string& warning : outcome.summary.warnings)
                    err << "semhost: warning: " << oneLine(request.inputs[i] + ": " + warning) << '\n';
        }
        progress.show(finished, failed, total);
    };
    const auto play = [&](std::size_t i) {
        return playFile(*library, pins, request, request.inputs[i], outputs[i], others[i]);
    };

    if (request.jobs <= 1 || total <= 1) {
        // One at a time, here: a worker would only add a hand-over per song.
        for (std::size_t i = 0; i < total; ++i) {
            outcomes[i] = play(i);
            report(i, i + 1, i + 1);
        }
    } else {
        playInParallel(request.jobs, outcomes, play, report);
    }
    progress.clear();
    // Every folder new files went into, once.
    std::set<std::string> written;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        written.insert(outputs[i].substr(0, fileNameStart(outputs[i])));
        for (const OutputRequest& other : others[i]) written.insert(other.file.substr(0, fileNameStart(other.file)));
    }
    for (const std::string& folder : written) syncWrittenFiles(folder);

    if (request.json) out << batchJson(request, outputs, outcomes, failed);
    if (!request.quiet)
        err << "played " << total - failed << " of " << total << " files into " << request.outDir
            << (failed ? "; " + std::to_string(failed) + " failed" : std::string()) << '\n';
    return failed ? 1 : 0;
}

}  // namespace semhost
