#include "host/semhost/validate/instruments/image_state.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/semhost/validate/instruments/faults.h"

namespace semhost::validate {

namespace {

struct Copy {
    ImagePart part;
    std::vector<unsigned char> bytes;
};

std::mutex imageLock;
std::vector<Copy> copies;
std::string imageName;
uintptr_t imageBase = 0;

}  // namespace

void rememberImage(const void* inLibrary) {
    const std::lock_guard<std::mutex> hold(imageLock);
    copies.clear();
    if (!inLibrary) return;
    for (const ImagePart& part : readOnlyParts(inLibrary, imageName, imageBase))
        copies.push_back({part, std::vector<unsigned char>(part.start, part.start + part.size)});
}

void compareImage(const std::string& when) {
    const std::lock_guard<std::mutex> hold(imageLock);
    for (Copy& copy : copies) {
        const unsigned char* now = copy.part.start;
        if (std::memcmp(now, copy.bytes.data(), copy.bytes.size()) == 0) continue;
        size_t first = 0;
        while (now[first] == copy.bytes[first]) ++first;
        size_t last = copy.bytes.size() - 1;
        while (now[last] == copy.bytes[last]) --last;
        size_t differing = 0;
        for (size_t i = first; i <= last; ++i) differing += now[i] != copy.bytes[i];
        char text[256];
        std::snprintf(text, sizeof text,
                      "the library's read-only image was rewritten %s: %zu byte%s of %s (%zu bytes) differ from the "
                      "loaded image, the first at %s+0x%lX (0x%02X, it was 0x%02X)",
                      when.c_str(), differing, differing == 1 ? "" : "s", copy.part.name.c_str(), copy.bytes.size(),
                      imageName.c_str(),
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(now + first) - imageBase),
                      unsigned(now[first]), unsigned(copy.bytes[first]));
        noteFault(text);
        // Once is enough: a rewrite stays for every later comparison.
        copies.clear();
        return;
    }
}

void forgetImage() {
    compareImage("before the library unloaded");
    const std::lock_guard<std::mutex> hold(imageLock);
    copies.clear();
}

}  // namespace semhost::validate
