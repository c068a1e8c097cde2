#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <ostream>
#include <system_error>
#include <thread>

#include "host/semhost/console.h"
#include "host/semhost/description.h"
#include "host/semhost/failure.h"
#include "host/semhost/files.h"
#include "host/semhost/run/run_request.h"
#include "host/text/path_names.h"

namespace semhost {

namespace {

bool startsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

std::string outputIn(const std::string& directory, const std::string& name) {
    if (fileNameStart(directory) == directory.size()) return directory + name;  // it ends in a separator
#ifdef _WIN32
    // In the directory's own spelling: one written with '/' goes on with '/'.
    return directory + (directory.find('/') == std::string::npos ? "\\" : "/") + name;
#else
    return directory + "/" + name;
#endif
}

// Two inputs of one name would write the same output; on Windows names
// differing only in case do too.
std::string outputKey(std::string name) {
#ifdef _WIN32
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
#endif
    return name;
}

FileOutcome playFile(const Library& library, const std::vector<PinDescription>& pins, const RunRequest& request,
                     const std::string& input, const std::string& output) {
    FileOutcome outcome;
    try {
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
        outcome.error = "out of memory";
    } catch (const std::exception& error) {
        outcome.error = std::string("internal error: ") + error.what();
    }
    if (!startsWith(outcome.error, input + ": ") && !startsWith(outcome.error, output + ": "))
        outcome.error = input + ": " + outcome.error;
    outcome.error = oneLine(outcome.error);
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

}  // namespace

int runBatch(const RunRequest& request, std::ostream& out, std::ostream& err) {
    std::vector<std::string> outputs;
    std::map<std::string, std::string> writers;  // output, by key: the input that writes it
    for (const std::string& input : request.inputs) {
        if (isStandardStream(input)) throw Failure("--out-dir: standard input (\"-\") has no file name to write under");
        const std::string name = fileNameOf(input);
        if (name.empty() || name == "." || name == "..")
            throw Failure(input + ": no file name to write under " + request.outDir);
        outputs.push_back(outputIn(request.outDir, name));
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
        if (!identity.empty()) inputFiles.emplace(identity, input);
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto input = inputFiles.find(fileIdentity(outputs[i]));
        if (input != inputFiles.end())
            throw Failure("--out-dir: " + outputs[i] + " is the input " + quoted(input->second) +
                          "; a batch does not replace its own inputs (nothing was played)");
    }
    // The module's texts, read once for every song.
    const std::vector<PinDescription> pins = readModuleInfo(*library).pins;
    makeDirectory(request.outDir);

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
    progress.clear();
    syncWrittenFiles(request.outDir);

    if (request.json) out << batchJson(request, outputs, outcomes, failed);
    if (!request.quiet)
        err << "played " << total - failed << " of " << total << " files into " << request.outDir
            << (failed ? "; " + std::to_string(failed) + " failed" : std::string()) << '\n';
    return failed ? 1 : 0;
}

}  // namespace semhost
