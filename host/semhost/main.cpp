// semhost: the command-line reference host.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <streambuf>

#include "host/semhost/command_line.h"
#include "host/semhost/console.h"

namespace {

// Standard output as it was, but for the reason of its first failed write,
// kept before anything else can change errno.
class RecordingBuffer : public std::streambuf {
public:
    explicit RecordingBuffer(std::streambuf* to) : to_(to) {}
    int failure() const { return failure_; }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        return record(to_->sputc(traits_type::to_char_type(c)) == traits_type::eof()) ? traits_type::eof() : c;
    }
    std::streamsize xsputn(const char* text, std::streamsize size) override {
        const std::streamsize written = to_->sputn(text, size);
        record(written < size);
        return written;
    }
    int sync() override { return record(to_->pubsync() != 0) ? -1 : 0; }

private:
    bool record(bool failed) {
        if (failed && failure_ == 0) failure_ = errno ? errno : EIO;
        return failed;
    }
    std::streambuf* to_;
    int failure_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const semhost::Utf8CommandLine utf8(argc, argv);
    semhost::binaryMode(stdout);
    semhost::binaryMode(stderr);
    semhost::ignoreBrokenPipes();
    RecordingBuffer recording(std::cout.rdbuf());
    const struct Restore {
        std::streambuf* buffer;
        ~Restore() { std::cout.rdbuf(buffer); }
    } restore{std::cout.rdbuf(&recording)};
    try {
        const int status = semhost::runCommandLine(argc, argv, std::cout, std::cerr);
        // What went to standard output (a report, a trace) must have reached
        // it; an error already told needs no second line.
        std::cout.flush();
        const int failure = recording.failure();
        if (status != 2 && failure) {
            std::cerr << "semhost: standard output: cannot write: " << std::strerror(failure) << '\n';
            return 2;
        }
        return status;
    } catch (const std::exception& error) {
        std::cerr << "semhost: internal error: " << error.what() << '\n';
    } catch (...) {
        std::cerr << "semhost: internal error\n";
    }
    return 2;
}
