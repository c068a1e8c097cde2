/*
 * Writes reach the target buffer through overflow, xsputn and sync, and each hands its result to
 * record, which keeps the reason of the first failure only. checkWritten flushes first, so that
 * text still buffered fails now, and turns a stream that is not good into a Failure.
 */
#include "host/semhost/standard_output.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include "host/semhost/failure.h"

namespace semhost {

RecordingBuffer::int_type RecordingBuffer::overflow(int_type c) {
    // eof carries no character: nothing is written, and a value other than eof answers success.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return record(to_->sputc(traits_type::to_char_type(c)) == traits_type::eof()) ? traits_type::eof() : c;
}

std::streamsize RecordingBuffer::xsputn(const char* text, std::streamsize size) {
    const std::streamsize written = to_->sputn(text, size);
    // A short count is a failure too: 3 of 10 characters taken records the reason, and 3 is still
    // returned.
    record(written < size);
    return written;
}

int RecordingBuffer::sync() { return record(to_->pubsync() != 0) ? -1 : 0; }

bool RecordingBuffer::record(bool failed) {
    if (failed && failure_ == 0) failure_ = lastWriteFailure();
    return failed;
}

void checkWritten(std::ostream& stream) {
    stream.flush();
    if (stream.good()) return;
    const bool output = &stream == &std::cout;
    // Null when another kind of buffer is installed; the reason is then read at this moment.
    const auto* recording = output ? dynamic_cast<const RecordingBuffer*>(stream.rdbuf()) : nullptr;
    const int failure = recording && recording->failure() ? recording->failure() : lastWriteFailure();
    throw Failure(std::string(output ? "standard output" : "standard error") +
                  ": cannot write: " + std::strerror(failure));
}

}  // namespace semhost
