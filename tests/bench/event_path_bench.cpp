// Time, and where the kernel allows it instructions, per operation of the
// module's real-time path, beside the same workload on the two baselines (the
// least possible, and the same job in C), and the library's ratio to each
// from the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/bench/bench_host.h"
#include "tests/bench/instruction_counter.h"

namespace {

// One counter serves the whole program; it is built on first use and shared by the loops and the
// report's context.
bench::InstructionCounter& instructionCounter() {
    static bench::InstructionCounter counter;
    return counter;
}

// Counts the timed loop alone: the instance's setup and teardown stay out.
class CountedLoop {
public:
    // Declare this last in a benchmark body: it then starts after the instance is set up, and
    // being destroyed first it stops before the instance closes.
    explicit CountedLoop(benchmark::State& state) : state_(state) { instructionCounter().start(); }
    ~CountedLoop() {
        const uint64_t count = instructionCounter().stop();
        // Without a working counter no figure is attached, so the report shows none instead of a
        // false zero. With one, kAvgIterations divides the total: 5000 instructions over 100
        // iterations give 50.
        if (instructionCounter().available())
            state_.counters["instructions/op"] =
                benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& state_;
};

void forward(benchmark::State& state, MakeModuleFunction make) {
    bench::OpenInstance instance(make);
    ModuleBinding* const binding = instance.binding();
    uint32_t counter = 0;
    CountedLoop counted(state);
    // The step masks the counter to the mix length, so 256 picks word 0 again while the clock goes
    // on rising. The counter's own wrap at 32 bits falls on a multiple of 256 and leaves the
    // sequence unbroken.
    for (auto _ : state) bench::forwardStep(binding, counter++);
}

void resend(benchmark::State& state, MakeModuleFunction make) {
    bench::OpenInstance instance(make);
    ModuleBinding* const binding = instance.binding();
    CountedLoop counted(state);
    for (auto _ : state) bench::resendStep(binding);
}

// The first description of the library builds the choice lists; the instance
// setup has asked for all five before the loop.
void pinProperties(benchmark::State& state, MakeModuleFunction make) {
    bench::OpenInstance instance(make);
    ModuleBinding* const binding = instance.binding();
    PinProperties record{};
    int32_t pin = 0;
    CountedLoop counted(state);
    for (auto _ : state) {
        bench::pinPropertiesStep(binding, pin, &record);
        // Going round pins 0 to 4 makes the figure an average over two MIDI pins and three
        // settings pins, which have more fields to fill.
        pin = pin == 4 ? 0 : pin + 1;
    }
}

void process(benchmark::State& state, MakeModuleFunction make) {
    bench::OpenInstance instance(make);
    ModuleBinding* const binding = instance.binding();
    CountedLoop counted(state);
    for (auto _ : state) bench::processStep(binding);
}

// There is no OpenInstance here, as making, opening and closing are themselves the measured work.
void life(benchmark::State& state, MakeModuleFunction make) {
    CountedLoop counted(state);
    for (auto _ : state) bench::lifeStep(make);
}

struct Figures {
    double nanoseconds = 0;
    // A negative value cannot be a real count, so printRatios can tell "not counted" from a count
    // of zero.
    double instructions = -1;  // none counted
};

// The console report as usual, and the per-operation figures kept for the
// ratio table: the median of repetitions when there are any.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keyed by the registered name, such as "Forward/tavrel"; printRatios builds the same text to
    // look the figures up.
    std::map<std::string, Figures> figures;

    explicit RatioReporter(bool color) : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // With five repetitions, say, the five single runs and the other aggregates are
            // skipped and only the median is kept. Without repetitions there is no aggregate, and
            // the one run counts.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!median && !single) continue;
            Figures& entry = figures[run.run_name.function_name];
            // The time comes in the run's own unit, which is nanoseconds unless another is chosen.
            entry.nanoseconds = run.GetAdjustedCPUTime();
            const auto counter = run.counters.find("instructions/op");
            if (counter != run.counters.end()) entry.instructions = counter->second.value;
        }
        // The base class does the printing; without this call the usual console report would lose
        // its result lines.
        ConsoleReporter::ReportRuns(runs);
    }
};

// The order must match bodies in main, which pairs the two by position. The names are also the
// first half of the keys in figures.
const char* const workloads[] = {"Forward", "Resend", "PinProperties", "Process", "Life"};

// The library's figures and its ratio to each baseline, the least possible
// first.
void printRatios(const std::map<std::string, Figures>& figures,
                 const bench::MeasuredModule (&modules)[bench::measuredCount]) {
    std::printf("\n%-14s %10s %10s %10s %7s %7s   %10s %10s %10s %7s %7s\n", "per operation", "tavrel ns", "least ns",
                "job ns", "/least", "/job", "tavrel ins", "least ins", "job ins", "/least", "/job");
    for (const char* workload : workloads) {
        // A pointer stays null when that benchmark was filtered out on the command line or ended
        // in an error.
        const Figures* row[3] = {};
        for (int m = 0; m < 3; ++m) {
            const auto found = figures.find(std::string(workload) + "/" + modules[m].name);
            if (found != figures.end()) row[m] = &found->second;
        }
        // A ratio needs all three modules, so a workload with one missing gets no line at all.
        if (!row[0] || !row[1] || !row[2]) continue;
        std::printf("%-14s %10.2f %10.2f %10.2f %7.2f %7.2f", workload, row[0]->nanoseconds, row[1]->nanoseconds,
                    row[2]->nanoseconds, row[0]->nanoseconds / row[1]->nanoseconds,
                    row[0]->nanoseconds / row[2]->nanoseconds);
        // The baselines' counts are divisors and must be above zero, while the library's need only
        // have been taken. Otherwise dashes fill the columns and end the line.
        if (row[0]->instructions >= 0 && row[1]->instructions > 0 && row[2]->instructions > 0)
            std::printf("   %10.1f %10.1f %10.1f %7.2f %7.2f\n", row[0]->instructions, row[1]->instructions,
                        row[2]->instructions, row[0]->instructions / row[1]->instructions,
                        row[0]->instructions / row[2]->instructions);
        else
            std::printf("   %10s %10s %10s %7s %7s\n", "-", "-", "-", "-", "-");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = nullptr;
    bench::MeasuredModule modules[bench::measuredCount];
    // Loading comes first, since registration needs the function pointers and the context needs
    // the path. A library that cannot be loaded ends the program here, before any measurement.
    bench::measuredModules(modules, &path);
    void (*const bodies[])(benchmark::State&, MakeModuleFunction) = {forward, resend, pinProperties, process, life};

    // Registers five workloads for three modules, fifteen benchmarks, with the modules of one
    // workload next to each other in the report.
    for (std::size_t w = 0; w < sizeof workloads / sizeof *workloads; ++w)
        for (const bench::MeasuredModule& module : modules)
            benchmark::RegisterBenchmark((std::string(workloads[w]) + "/" + module.name).c_str(), bodies[w],
                                         module.make);

    const bench::MixCounts mix = bench::mixCounts();
    char mixText[200];
    std::snprintf(mixText, sizeof mixText,
                  "%u notes, %u controllers, %u pitch bends, %u program changes (%u mapped), %u pressure, %u system "
                  "of %u",
                  mix.notes, mix.controllers, mix.pitchBends, mix.programChanges, mix.matchingProgramChanges,
                  mix.pressure, mix.system, bench::mixLength);
    // Context must be added before the run, because the reporter prints it ahead of the first
    // result.
    benchmark::AddCustomContext("module", path);
    benchmark::AddCustomContext("forwarded mix", mixText);
    benchmark::AddCustomContext("instructions", instructionCounter().available()
                                                    ? "perf_event_open, user mode"
                                                    : instructionCounter().unavailableReason() +
                                                          "; time only here, instructions from callgrind");

    // Initialize takes the flags it knows out of argv, so whatever remains is a mistyped or
    // foreign argument and stops the program.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Colour is used only on a terminal, which keeps escape codes out of redirected output.
    RatioReporter reporter(isatty(fileno(stdout)) != 0);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The figures are collected while the benchmarks run, so the table can only come after them.
    printRatios(reporter.figures, modules);
    if (bench::sentSum == 0) return 1;  // nothing reached the host: the figures measure nothing
    return 0;
}
