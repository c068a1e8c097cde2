/*
 * Reads the process's state in two ways: the digest runs raw bytes through a hash on the stack,
 * while readProcessState builds a named text for each part. Both walk the locale, the directory,
 * the environment, the signal actions and the blocked signals. A source added to the reading
 * belongs in the digest too, since a comparison without libraries never reads the parts while the
 * digest stays equal.
 */
#include <dlfcn.h>
#include <link.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/semhost/validate/instruments/process_state.h"

extern char** environ;

namespace semhost::validate {

namespace {

// Names a handler by its file and its offset there: one at 0x7F0000001A20 in a libfoo.so loaded at
// 0x7F0000000000 reads "a handler at libfoo.so+0x1A20".
std::string handlerText(const struct sigaction& action) {
    // SA_SIGINFO tells which of the two members holds the handler; they may share storage, so only
    // that one is meaningful.
    const void* handler = (action.sa_flags & SA_SIGINFO) ? reinterpret_cast<const void*>(action.sa_sigaction)
                                                         : reinterpret_cast<const void*>(action.sa_handler);
    // SIG_DFL and SIG_IGN are marker values, not addresses of code, so they are sorted out before
    // dladdr is asked.
    if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL) return "the default";
    if (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN) return "ignored";
    char text[96];
    Dl_info info;
    if (dladdr(handler, &info) && info.dli_fname) {
        const char* base = std::strrchr(info.dli_fname, '/');
        std::snprintf(text, sizeof text, "a handler at %s+0x%lX", base ? base + 1 : info.dli_fname,
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(handler) -
                                                 reinterpret_cast<uintptr_t>(info.dli_fbase)));
    } else {
        // No loaded object holds the address, as when the library that set the handler is gone:
        // the bare address is all there is.
        std::snprintf(text, sizeof text, "a handler at %p", handler);
    }
    return text;
}

// FNV-1a, over bytes and over words.
struct Digest {
    uint64_t value = 0xcbf29ce484222325ull;
    void add(const void* data, size_t size) {
        for (size_t i = 0; i < size; ++i)
            value = (value ^ static_cast<const unsigned char*>(data)[i]) * 0x100000001b3ull;
    }
    // The terminator is hashed too, so "ab" then "c" differs from "a" then "bc". A null text adds
    // nothing.
    void add(const char* text) {
        if (text) add(text, std::strlen(text) + 1);
    }
};

const int localeCategories[] = {LC_CTYPE, LC_NUMERIC, LC_TIME, LC_COLLATE, LC_MONETARY, LC_MESSAGES};

}  // namespace

uint64_t processStateDigest() {
    Digest digest;
    // A null locale makes setlocale answer the current one and change nothing.
    for (int category : localeCategories) digest.add(setlocale(category, nullptr));
    char directory[4096];
    digest.add(getcwd(directory, sizeof directory) ? directory : "");
    // environ itself can be null, as after clearenv, hence the first test.
    for (char** variable = environ; variable && *variable; ++variable) digest.add(*variable);
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        // With a null new action sigaction only reads. It refuses numbers the C library keeps for
        // itself, and those are passed over.
        if (signal == SIGKILL || signal == SIGSTOP || sigaction(signal, nullptr, &action) != 0) continue;
        const void* handler = (action.sa_flags & SA_SIGINFO) ? reinterpret_cast<const void*>(action.sa_sigaction)
                                                             : reinterpret_cast<const void*>(action.sa_handler);
        digest.add(&handler, sizeof handler);
        digest.add(&action.sa_flags, sizeof action.sa_flags);
    }
    sigset_t mask;
    // A null set leaves the mask as it is. The mask belongs to the calling thread, so readings are
    // comparable only when made on the same thread.
    if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0)
        for (int signal = 1; signal < NSIG; ++signal) {
            const char blocked = char(sigismember(&mask, signal) == 1);
            digest.add(&blocked, 1);
        }
    return digest.value;
}

std::vector<StatePart> readProcessState(bool libraries) {
    std::vector<StatePart> parts;
    static const struct {
        int category;
        const char* name;
    } categories[] = {{LC_CTYPE, "LC_CTYPE"},     {LC_NUMERIC, "LC_NUMERIC"},   {LC_TIME, "LC_TIME"},
                      {LC_COLLATE, "LC_COLLATE"}, {LC_MONETARY, "LC_MONETARY"}, {LC_MESSAGES, "LC_MESSAGES"}};
    for (const auto& category : categories) {
        const char* locale = setlocale(category.category, nullptr);
        parts.push_back({std::string("the locale's ") + category.name, locale ? locale : ""});
    }
    char directory[4096];
    parts.push_back({"the current directory", getcwd(directory, sizeof directory) ? directory : "(unknown)"});
    for (char** variable = environ; variable && *variable; ++variable) parts.push_back({"environment", *variable});
    // Every signal's action: SIGKILL and SIGSTOP have none to change.
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        struct sigaction action {};
        if (sigaction(signal, nullptr, &action) != 0) continue;
        // Null for signals without an abbreviation, such as the real-time ones: 2 becomes
        // "SIGINT", but 40 becomes "signal 40".
        const char* name = sigabbrev_np(signal);
        const std::string label = name ? std::string("SIG") + name : "signal " + std::to_string(signal);
        parts.push_back({"the action of " + label, handlerText(action)});
    }
    sigset_t mask;
    if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0) {
        std::string blocked;
        for (int signal = 1; signal < NSIG; ++signal)
            if (sigismember(&mask, signal) == 1) blocked += (blocked.empty() ? "" : " ") + std::to_string(signal);
        parts.push_back({"the calling thread's blocked signals", blocked.empty() ? "none" : blocked});
    }
    if (libraries)
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* data) {
                // The main program is listed with an empty name and is no library to report.
                if (info->dlpi_name && info->dlpi_name[0])
                    static_cast<std::vector<StatePart>*>(data)->push_back({"library", info->dlpi_name});
                // Any other answer would end the walk before the remaining libraries.
                return 0;
            },
            &parts);
    return parts;
}

}  // namespace semhost::validate
