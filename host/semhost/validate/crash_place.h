// Where in the module's source a check's process crashed, for the reader of
// a crash line.
#pragma once

#include <string>

namespace semhost::validate {

// For a fault at place ("note_splitter.so+0x2904") in the module library at
// path: " in Splitter::onMidiData(unsigned int, unsigned int, unsigned short)
// (splitter.cpp:41)", the function from the file's symbol table or debug
// information, demangled, and the source line where the debug information
// tells it; empty when the place is in another library or the
// file names nothing there.
std::string sourceOfCrash(const std::string& path, const std::string& place);

}  // namespace semhost::validate
