// Standard output as every command writes it: what it could not take is
// kept, so that a run can stop before it replaces OUTPUT and the program
// can end with one line saying why.
#pragma once

#include <iosfwd>
#include <streambuf>
#include <string>

namespace semhost {

// The reason a write to a standard stream just failed, as an errno value:
// a reader that went away is EPIPE on every system (on Windows a closed pipe
// leaves errno as anything).
int lastWriteFailure();

// A stream buffer that passes everything on to another and keeps the reason
// of its first failed write, taken before anything else can change it.
class RecordingBuffer : public std::streambuf {
public:
    explicit RecordingBuffer(std::streambuf* to) : to_(to) {}
    int failure() const { return failure_; }  // 0 while every write went through

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize size) override;
    int sync() override;

private:
    bool record(bool failed);
    std::streambuf* to_;
    int failure_ = 0;
};

// Flushes a stream a command writes its report to (standard output or
// error) and throws Failure "standard output: cannot write: REASON" when
// any of it did not get through.
void checkWritten(std::ostream& stream);

}  // namespace semhost
