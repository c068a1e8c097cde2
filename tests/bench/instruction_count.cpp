// A fixed number of each workload, on the library and on both baselines, for
// callgrind to count: each loop is one dump of its own, named after the
// workload, so the count of a dump divided by the iterations is instructions
// per operation, wherever hardware counters are out of reach.
//
//   valgrind --tool=callgrind --callgrind-out-file=out tavrel_instruction_count [iterations]
//
// Outside valgrind the dumps are no-ops and the program only runs the loops.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>

#include "tests/bench/bench_host.h"

namespace {

uint32_t iterations = 20000;

void forward(MakeModuleFunction make, const char* dump) {
    bench::OpenInstance instance(make);
    ModuleBinding* const binding = instance.binding();
    CALLGRIND_ZERO_STATS;
    for (uint32_t i = 0; i < iterations; ++i) bench::forwardStep(binding, i);
    CALLGRIND_DUMP_STATS_AT(dump);
}

void resend(MakeModuleFunction make, const char* dump) {
    bench::OpenInstance instance(make);
    ModuleBinding* const binding = instance.binding();
    CALLGRIND_ZERO_STATS;
    for (uint32_t i = 0; i < iterations; ++i) bench::resendStep(binding);
    CALLGRIND_DUMP_STATS_AT(dump);
}

void pinProperties(MakeModuleFunction make, const char* dump) {
    bench::OpenInstance instance(make);
    ModuleBinding* const binding = instance.binding();
    PinProperties record{};
    int32_t pin = 0;
    CALLGRIND_ZERO_STATS;
    for (uint32_t i = 0; i < iterations; ++i) {
        bench::pinPropertiesStep(binding, pin, &record);
        pin = pin == 4 ? 0 : pin + 1;
    }
    CALLGRIND_DUMP_STATS_AT(dump);
}

void process(MakeModuleFunction make, const char* dump) {
    bench::OpenInstance instance(make);
    ModuleBinding* const binding = instance.binding();
    CALLGRIND_ZERO_STATS;
    for (uint32_t i = 0; i < iterations; ++i) bench::processStep(binding);
    CALLGRIND_DUMP_STATS_AT(dump);
}

void life(MakeModuleFunction make, const char* dump) {
    bench::lifeStep(make);  // the allocator's first growth stays out of the count
    CALLGRIND_ZERO_STATS;
    for (uint32_t i = 0; i < iterations; ++i) bench::lifeStep(make);
    CALLGRIND_DUMP_STATS_AT(dump);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) iterations = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    if (iterations == 0) {
        std::fprintf(stderr, "usage: %s [iterations > 0]\n", argv[0]);
        return 1;
    }
    bench::MeasuredModule modules[bench::measuredCount];
    bench::measuredModules(modules);
    const struct {
        const char* name;
        void (*run)(MakeModuleFunction, const char*);
    } workloads[] = {
        {"Forward", forward}, {"Resend", resend}, {"PinProperties", pinProperties},
        {"Process", process}, {"Life", life},
    };
    for (const auto& workload : workloads)
        for (const bench::MeasuredModule& module : modules) {
            char dump[64];
            std::snprintf(dump, sizeof dump, "%s/%s", workload.name, module.name);
            workload.run(module.make, dump);
        }
    std::printf("iterations %u\n", iterations);
    if (!RUNNING_ON_VALGRIND) std::printf("not under valgrind: nothing counted\n");
    return bench::sentSum == 0 ? 1 : 0;
}
