// Crashes natively: a signal, its handler on a stack of its own.
#include <dlfcn.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "host/semhost/validate/instruments/crash_report.h"

namespace semhost::validate {

namespace {

// The handlers before ours, the sandbox's, which still end the process.
constexpr int crashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previousActions[std::size(crashSignals)];

void onSignal(int signal, siginfo_t* info, void* context) {
    const auto instruction = static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
    reportCrash("signal", uintptr_t(signal), reinterpret_cast<uintptr_t>(info->si_addr), instruction);
    // The sandbox's notes too, then the default action (SA_RESETHAND): the
    // fault happens again, or the signal raised meanwhile arrives, and ends
    // the process as it would have.
    for (std::size_t i = 0; i < std::size(crashSignals); ++i) {
        if (crashSignals[i] != signal) continue;
        const struct sigaction& previous = previousActions[i];
        if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction)
            previous.sa_sigaction(signal, info, context);
        else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN)
            previous.sa_handler(signal);
        std::signal(signal, SIG_DFL);
    }
}

}  // namespace

void catchCrashes() {
    static char alternate[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // SIGABRT: the C library's own heap checks end the process with it.
    for (std::size_t i = 0; i < std::size(crashSignals); ++i) {
        struct sigaction previous {};
        sigaction(crashSignals[i], &action, &previous);
        if (previous.sa_sigaction != action.sa_sigaction) previousActions[i] = previous;
    }
}

namespace crash {

bool moduleAt(uintptr_t address, char* name, size_t room, uintptr_t& base) {
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(address), &info) || !info.dli_fname) return false;
    const char* file = std::strrchr(info.dli_fname, '/');
    std::snprintf(name, room, "%s", file ? file + 1 : info.dli_fname);
    base = reinterpret_cast<uintptr_t>(info.dli_fbase);
    return true;
}

void writeError(const char* text, size_t length) {
    if (write(2, text, length) < 0) return;
}

}  // namespace crash

}  // namespace semhost::validate
