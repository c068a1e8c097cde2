// The sandbox natively: the child is a fork of this process, its report
// comes over a Unix socket whose every message carries the sender's process
// id, and its tree is found under /proc, this process being the subreaper of
// everything the child leaves behind.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "host/semhost/sandbox_platform.h"

// Defined when a sanitizer's runtime is linked in.
extern "C" [[gnu::weak]] void __asan_init();
extern "C" [[gnu::weak]] void __tsan_init();

namespace semhost::sandbox {

namespace detail {

void randomWords(uint32_t (&words)[4]) {
    std::random_device device;
    for (uint32_t& word : words) word = device();
}

namespace {

bool sanitized() { return __asan_init != nullptr || __tsan_init != nullptr; }

// Reads what the descriptor holds now, up to limit bytes, without waiting.
// Answers false once it is closed.
template <class Sink>
bool drainDescriptor(int descriptor, Sink& sink, size_t limit) {
    char buffer[16384];
    size_t total = 0;
    while (total < limit) {
        const ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got > 0) {
            sink.add(buffer, static_cast<size_t>(got));
            total += static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// The same for the report socket, keeping only what the process sender sent:
// the kernel tells who wrote each message.
bool drainReports(int descriptor, Channel& sink, pid_t sender, size_t limit) {
    char buffer[16384];
    size_t total = 0;
    while (total < limit) {
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec part{buffer, sizeof buffer};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(descriptor, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got > 0) {
            total += static_cast<size_t>(got);
            bool fromSender = false;
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS) continue;
                ucred credentials;
                std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
                fromSender = credentials.pid == sender;
            }
            if (fromSender) sink.add(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

struct Process {
    pid_t id, parent;
    bool ended;  // a zombie, waiting to be reaped
};

// Every process below this one, the ended ones too.
std::vector<Process> descendants() {
    std::vector<Process> all, found;
    DIR* processes = opendir("/proc");
    if (!processes) return found;
    while (dirent* entry = readdir(processes)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char stat[512];
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) continue;
        const ssize_t got = read(file, stat, sizeof stat - 1);
        close(file);
        if (got <= 0) continue;
        stat[got] = '\0';
        // "pid (name) state ppid ...": the name may hold anything.
        const char* after = std::strrchr(stat, ')');
        char state = 0;
        long parent = 0;
        if (!after || std::sscanf(after + 1, " %c %ld", &state, &parent) != 2) continue;
        all.push_back(
            {static_cast<pid_t>(std::atol(entry->d_name)), static_cast<pid_t>(parent), state == 'Z' || state == 'X'});
    }
    closedir(processes);
    std::set<pid_t> below = {getpid()};
    for (bool grew = true; grew;) {
        grew = false;
        for (const Process& process : all)
            if (below.count(process.parent) && below.insert(process.id).second) {
                found.push_back(process);
                grew = true;
            }
    }
    return found;
}

// -1 where the kernel has none.
int openProcessDescriptor(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// In the child, for its fault handler: where it reports, the run's token and
// its memory bound.
constexpr int childReports = 3;
pid_t childId = 0;
char childToken[40] = "";
size_t childMemoryBytes = 0;

}  // namespace

void sendNote(const char* kind, const char* body) {
    char buffer[512];
    const size_t length = noteFrame(buffer, sizeof buffer, childToken, kind, body);
    ssize_t sent = send(childReports, buffer, length, MSG_NOSIGNAL);
    (void)sent;
}

// Whether this process came near its memory bound: the allocation that
// failed at the bound was some fraction of it.
bool nearOwnMemoryBound() {
    if (!childMemoryBytes) return false;
    char status[4096];
    const int file = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    const ssize_t got = read(file, status, sizeof status - 1);
    close(file);
    if (got <= 0) return false;
    status[got] = '\0';
    const char* peak = std::strstr(status, "VmPeak:");
    if (!peak) return false;
    const unsigned long long kilobytes = std::strtoull(peak + 7, nullptr, 10);
    return kilobytes * 1024 >= childMemoryBytes / 4 * 3;
}

[[noreturn]] void endChild(int status) { _exit(status); }

namespace {

const void* faultAddress(void* context) {
    const auto* state = static_cast<const ucontext_t*>(context);
    return reinterpret_cast<const void*>(state->uc_mcontext.gregs[REG_RIP]);
}

// Tells the parent where the fault was and whether memory ran out, then lets
// the signal end the process as it would have.
void onFault(int number, siginfo_t*, void* context) {
    char place[300] = "";
    Dl_info found{};
    const void* address = faultAddress(context);
    if (address && dladdr(address, &found) && found.dli_fname && *found.dli_fname && found.dli_fbase) {
        const char* name = std::strrchr(found.dli_fname, '/');
        std::snprintf(
            place, sizeof place, "%s+0x%lx", name ? name + 1 : found.dli_fname,
            static_cast<unsigned long>(static_cast<const char*>(address) - static_cast<const char*>(found.dli_fbase)));
    }
    sendNote("fault", place);
    if (nearOwnMemoryBound()) sendNote("memory", "");
    // The handler is gone (SA_RESETHAND) and the signal blocked until it
    // returns; then it ends the process.
    raise(number);
}

// The parent process of pid, or 0 once it has none we can read; only what a
// signal handler may call.
pid_t parentOf(const char* pid) {
    char path[64] = "/proc/";
    size_t length = 6;
    for (const char* c = pid; *c && length < 50; ++c) path[length++] = *c;
    std::memcpy(path + length, "/stat", 6);
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    char stat[512];
    const ssize_t got = read(file, stat, sizeof stat - 1);
    close(file);
    if (got <= 0) return 0;
    // "pid (name) state ppid ...": the name may hold anything.
    const char* after = nullptr;
    for (ssize_t i = 0; i < got; ++i)
        if (stat[i] == ')') after = stat + i;
    if (!after || after + 4 >= stat + got) return 0;
    pid_t parent = 0;
    for (const char* c = after + 4; c < stat + got && *c >= '0' && *c <= '9'; ++c) parent = parent * 10 + (*c - '0');
    return parent;
}

// This program has ended without ending the child's tree: the child, which
// is the subreaper of everything it started, ends all of it and then itself.
// Only calls that a signal handler may make.
void endOwnTree(int) {
    struct Entry {
        uint64_t inode;
        int64_t offset;
        unsigned short length;
        unsigned char type;
        char name[1];
    };
    const pid_t self = getpid();
    for (int round = 0; round < 10000; ++round) {
        bool any = false;
        const int directory = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0) break;
        alignas(8) char entries[16384];
        for (long got; (got = syscall(SYS_getdents64, directory, entries, sizeof entries)) > 0;) {
            for (long at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const Entry*>(entries + at);
                at += entry->length;
                if (entry->name[0] < '0' || entry->name[0] > '9') continue;
                if (parentOf(entry->name) != self) continue;
                pid_t pid = 0;
                for (const char* c = entry->name; *c; ++c) pid = pid * 10 + (*c - '0');
                kill(pid, SIGKILL);
                any = true;
            }
        }
        close(directory);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {}
        if (!any) break;
        const timespec pause{0, 1000000};
        nanosleep(&pause, nullptr);
    }
    signal(SIGKILL, SIG_DFL);
    raise(SIGKILL);
}

void closeAllFrom(int first) {
    if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
    rlimit open{};
    const rlim_t last = getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur != RLIM_INFINITY
                            ? std::min<rlim_t>(open.rlim_cur, 1 << 20)
                            : 1 << 16;
    for (rlim_t descriptor = rlim_t(first); descriptor < last; ++descriptor) close(static_cast<int>(descriptor));
}

// The fork, before the work: a process group of its own, ended with its
// parent and ending its tree then, the default signal actions but for a fault
// handler that tells where,
// standard input on the null device, stdout and stderr on outputWrite, the
// report channel on descriptor 3 and no other descriptor, and its memory bound.
void becomeChild(pid_t parent, int outputWrite, int reportWrite, const std::string& token, const Limits& limits) {
    setpgid(0, 0);
    for (int number = 1; number < NSIG; ++number)
        if (number != SIGKILL && number != SIGSTOP) signal(number, SIG_DFL);
    // Should this program be ended first, the child ends what it started
    // (orphans come back to it) and then itself.
    const int orphaned = SIGRTMIN + 3;
    struct sigaction ending {};
    ending.sa_handler = endOwnTree;
    sigfillset(&ending.sa_mask);
    sigaction(orphaned, &ending, nullptr);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    prctl(PR_SET_PDEATHSIG, orphaned);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (getppid() != parent) _exit(70);  // the parent is gone already

    const int output = fcntl(outputWrite, F_DUPFD, 10);
    const int reports = fcntl(reportWrite, F_DUPFD, 10);
    const int nothing = open("/dev/null", O_RDONLY);
    if (output < 0 || reports < 0 || nothing < 0) _exit(70);
    dup2(nothing, STDIN_FILENO);
    dup2(output, STDOUT_FILENO);
    dup2(output, STDERR_FILENO);
    dup2(reports, childReports);
    closeAllFrom(childReports + 1);

    std::snprintf(childToken, sizeof childToken, "%s", token.c_str());
    childId = getpid();
    // A sanitizer's shadow memory is address space far beyond any bound.
    if (limits.memoryMegabytes > 0 && !sanitized()) {
        // The bound is on address space, where a thread's stack counts whole
        // though little of it is used: threads start with stacks of 1 MB
        // unless they ask for others, and the bound has room for 128 of them
        // beyond what the work may take.
        constexpr size_t threadStack = size_t(1) << 20, stackRoom = 128 * threadStack;
        pthread_attr_t defaults;
        if (pthread_attr_init(&defaults) == 0) {
            pthread_attr_setstacksize(&defaults, threadStack);
            pthread_setattr_default_np(&defaults);
            pthread_attr_destroy(&defaults);
        }
        childMemoryBytes = (size_t(limits.memoryMegabytes) << 20) + stackRoom;
        const rlimit bound{childMemoryBytes, childMemoryBytes};
        setrlimit(RLIMIT_AS, &bound);
    }
    static char alternateStack[64 * 1024];
    const stack_t stack{alternateStack, 0, sizeof alternateStack};
    sigaltstack(&stack, nullptr);
    struct sigaction handler {};
    handler.sa_sigaction = onFault;
    handler.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&handler.sa_mask);
    for (int number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) sigaction(number, &handler, nullptr);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

[[noreturn]] void serveHere(const Work& work) {
    struct stat channel {};
    if (fstat(childReports, &channel) != 0) _exit(lostChannelStatus);
    Clock::duration took{};
    const std::string report = serveWork(work, took);
    // The work may have closed the channel, or put another file in its place.
    struct stat now {};
    if (fstat(childReports, &now) != 0 || !sameFile(now, channel)) _exit(lostChannelStatus);
    const std::string framed = frame(childToken, "report", report, took);
    for (size_t written = 0; written < framed.size();) {
        const ssize_t sent = send(childReports, framed.data() + written, framed.size() - written, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) _exit(lostChannelStatus);
        written += static_cast<size_t>(sent);
    }
    // Until the parent has ended what the work started; a copy that the work
    // forked does not count, and need not wait.
    if (getpid() == childId) {
        char released = 0;
        ssize_t got = 0;
        while ((got = recv(childReports, &released, 1, 0)) < 0 && errno == EINTR) {}
        // The parent is gone, its end of the channel closed before the
        // signal of its death arrives.
        if (got != 1) endOwnTree(0);
    }
    // No exit handlers: they belong to the parent, and the work's libraries
    // may be broken.
    _exit(0);
}

// The signal that asked this program to end while a child ran.
volatile sig_atomic_t endingSignal = 0;
extern "C" void noteEndingSignal(int number) { endingSignal = number; }

// While a child runs, a request to end this program ends the child and its
// tree first; then the request takes its course.
class EndingSignals {
public:
    EndingSignals() {
        struct sigaction noting {};
        noting.sa_handler = noteEndingSignal;
        sigemptyset(&noting.sa_mask);
        for (size_t i = 0; i < std::size(numbers); ++i) sigaction(numbers[i], &noting, &previous[i]);
    }
    ~EndingSignals() {
        for (size_t i = 0; i < std::size(numbers); ++i) sigaction(numbers[i], &previous[i], nullptr);
        if (const int number = endingSignal) {
            endingSignal = 0;
            raise(number);
        }
    }

private:
    static constexpr int numbers[] = {SIGTERM, SIGINT, SIGHUP};
    struct sigaction previous[std::size(numbers)]{};
};

class PosixChild final : public Child {
public:
    ~PosixChild() override {
        for (int descriptor : {output_, reports_, exitNotice_})
            if (descriptor >= 0) close(descriptor);
    }

    std::string start(const Task& task, const Limits& limits, const std::string& token) override {
        // What a child leaves behind comes back to us, to be ended and reaped.
        static const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
        (void)subreaper;
        // Processes below us that were there before are none of the child's.
        for (const Process& process : descendants()) before_.insert(process.id);
        int output[2], reports[2];
        if (pipe2(output, O_CLOEXEC) != 0) return "cannot make a pipe";
        output_ = output[0];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, reports) != 0) {
            close(output[1]);
            return "cannot make a socket pair";
        }
        reports_ = reports[0];
        const int passCredentials = 1;
        if (setsockopt(reports_, SOL_SOCKET, SO_PASSCRED, &passCredentials, sizeof passCredentials) != 0) {
            close(output[1]);
            close(reports[1]);
            return "cannot learn who writes the report socket";
        }
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) {
            close(output[1]);
            close(reports[1]);
            return "cannot fork";
        }
        if (pid_ == 0) {
            becomeChild(parent, output[1], reports[1], token, limits);
            serveHere(task.work);
        }
        // Either of us may come first; the group exists before anything is read.
        setpgid(pid_, pid_);
        close(output[1]);
        close(reports[1]);
        for (int descriptor : {output_, reports_}) fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
        exitNotice_ = openProcessDescriptor(pid_);
        return "";
    }

    bool pump(long long milliseconds, Collected& output, Channel& channel) override {
        if (ended()) return true;
        pollfd watched[3];
        nfds_t count = 0;
        if (outputOpen_) watched[count++] = {output_, POLLIN, 0};
        if (reportOpen_) watched[count++] = {reports_, POLLIN, 0};
        if (exitNotice_ >= 0) watched[count++] = {exitNotice_, POLLIN, 0};
        // A stop gives no notice, and without an exit notice neither does an
        // ending: look again now and then.
        const long long wait = std::min<long long>(milliseconds, exitNotice_ >= 0 ? 50 : 5);
        if (poll(watched, count, static_cast<int>(wait)) < 0 && errno != EINTR) usleep(1000);
        drain(output, channel);
        return ended();
    }

    // The address space bound holds of itself; the child notes reaching it.
    bool overMemory() const override { return false; }
    bool nearMemoryBound() const override { return false; }

    void drain(Collected& output, Channel& channel) override {
        if (outputOpen_) outputOpen_ = drainDescriptor(output_, output, drainLimit);
        if (reportOpen_) reportOpen_ = drainReports(reports_, channel, pid_, drainLimit);
    }

    // Once it has reported, the child waits, the subreaper of its tree, until
    // that tree has been ended: should this program be ended meanwhile, the
    // child ends the tree itself.
    bool holdsAfterReport() const override { return true; }
    void release() override { send(reports_, "\n", 1, MSG_NOSIGNAL); }

    void endProcess() override { kill(pid_, SIGKILL); }

    bool askedToEnd() const override { return endingSignal != 0; }

    // Waits a little for the child to end, then kills it.
    void reap() override {
        for (int round = 0; round < 2 && !reaped_; ++round) {
            if (round == 1) endProcess();
            const auto until = Clock::now() + strayGrace;
            while (!ended(false) && Clock::now() < until) usleep(1000);
        }
    }

    // Ends every process below us that the child started, however it
    // detached; answers how many ran.
    int endTree() override {
        std::set<pid_t> running;
        const auto until = Clock::now() + strayGrace;
        for (;;) {
            bool any = false;
            for (const Process& process : descendants()) {
                if (before_.count(process.id) || process.id == pid_) continue;
                if (!process.ended) {
                    running.insert(process.id);
                    kill(process.id, SIGKILL);
                }
                // Orphans come back to us; the rest their parents reap.
                if (process.parent == getpid()) {
                    waitpid(process.id, nullptr, WNOHANG);
                    any = true;
                }
                any = any || !process.ended;
            }
            if (!any || Clock::now() >= until) break;
            usleep(1000);
        }
        return static_cast<int>(running.size());
    }

private:
    // Whether the child has ended, or with stops, stopped.
    bool ended(bool stops = true) {
        if (reaped_ || (stops && exit.state == Exit::stopped)) return true;
        int status = 0;
        const pid_t got = waitpid(pid_, &status, WNOHANG | (stops ? WUNTRACED : 0));
        if (got < 0 && errno == ECHILD) reaped_ = true;  // someone else's wait took it
        if (got != pid_) return reaped_;
        if (WIFSTOPPED(status)) {
            exit = {Exit::stopped, static_cast<uint32_t>(WSTOPSIG(status))};
        } else {
            reaped_ = true;
            exit = WIFSIGNALED(status) ? Exit{Exit::signalled, static_cast<uint32_t>(WTERMSIG(status))}
                                       : Exit{Exit::exited, static_cast<uint32_t>(WEXITSTATUS(status))};
        }
        return true;
    }

    // First, so that it is put back last, once the child is gone.
    const EndingSignals endingSignals_;
    pid_t pid_ = -1;
    int output_ = -1, reports_ = -1, exitNotice_ = -1;
    bool outputOpen_ = true, reportOpen_ = true, reaped_ = false;
    std::set<pid_t> before_;
};

}  // namespace

std::unique_ptr<Child> makeChild() { return std::make_unique<PosixChild>(); }

std::string crashText(uint32_t code) {
    switch (code) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGTRAP:
    case SIGSYS: return "crashed (signal " + std::to_string(code) + ")";
    case SIGABRT: return "aborted (signal " + std::to_string(code) + ")";
    default: return "ended by " + signalText(code);
    }
}

std::string signalText(uint32_t number) {
    std::string text = "signal " + std::to_string(number);
    if (const char* name = sigabbrev_np(static_cast<int>(number))) text += std::string(" (SIG") + name + ")";
    return text;
}

}  // namespace detail

void serveChild(const std::string& channel, const Work& work) {
    // Natively the fork serves its work without being started again.
    (void)channel;
    (void)work;
    std::fprintf(stderr, "semhost: %s is for Windows children only\n", childOption);
    std::fflush(stderr);
    _exit(2);
}

}  // namespace semhost::sandbox
