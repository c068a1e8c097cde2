// Instructions retired in user mode, counted by the kernel for this thread.
// Virtual machines and containers often have no hardware counter or forbid
// the call; then the counter says why and the benchmarks report time only.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__linux__)
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace bench {

// Each object owns one perf descriptor from constructor to destructor, so copying is deleted: two
// owners would close the same descriptor. A descriptor of -1 means unavailable, and start and stop
// then do nothing.
class InstructionCounter {
public:
    InstructionCounter() {
#if defined(__linux__)
        perf_event_attr attributes;
        // The kernel reads the whole structure and refuses unknown bits that are set, so unset
        // fields have to be zero.
        std::memset(&attributes, 0, sizeof attributes);
        attributes.type = PERF_TYPE_HARDWARE;
        attributes.size = sizeof attributes;
        attributes.config = PERF_COUNT_HW_INSTRUCTIONS;
        // The counter is created stopped; start enables it.
        attributes.disabled = 1;
        attributes.exclude_kernel = 1;
        attributes.exclude_hv = 1;
        // Process 0 with CPU -1 follows the calling thread on whichever CPU it runs; the second -1
        // means no event group.
        descriptor_ = static_cast<int>(syscall(SYS_perf_event_open, &attributes, 0, -1, -1, 0));
        if (descriptor_ < 0) {
            // errno has to be read before fopen, which may overwrite it.
            reason_ = std::string("perf_event_open: ") + std::strerror(errno);
            if (FILE* file = std::fopen("/proc/sys/kernel/perf_event_paranoid", "r")) {
                int paranoid = 0;
                if (std::fscanf(file, "%d", &paranoid) == 1)
                    reason_ += " (perf_event_paranoid " + std::to_string(paranoid) + ")";
                std::fclose(file);
            }
        }
#else
        reason_ = "no perf_event_open on this system";
#endif
    }
    ~InstructionCounter() {
#if defined(__linux__)
        if (descriptor_ >= 0) close(descriptor_);
#endif
    }
    InstructionCounter(const InstructionCounter&) = delete;
    InstructionCounter& operator=(const InstructionCounter&) = delete;

    bool available() const { return descriptor_ >= 0; }
    const std::string& unavailableReason() const { return reason_; }

    void start() {
#if defined(__linux__)
        if (descriptor_ < 0) return;
        // Resetting before enabling makes each measurement begin at 0 instead of adding to the
        // previous one.
        ioctl(descriptor_, PERF_EVENT_IOC_RESET, 0);
        ioctl(descriptor_, PERF_EVENT_IOC_ENABLE, 0);
#endif
    }
    // Instructions since start; 0 when unavailable.
    uint64_t stop() {
        uint64_t count = 0;
#if defined(__linux__)
        if (descriptor_ < 0) return 0;
        ioctl(descriptor_, PERF_EVENT_IOC_DISABLE, 0);
        // With no read format requested, the kernel hands back one 64-bit value; a failed or short
        // read is reported as 0.
        if (read(descriptor_, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) count = 0;
#endif
        return count;
    }

private:
    int descriptor_ = -1;
    std::string reason_;
};

}  // namespace bench
