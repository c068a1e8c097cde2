/*
 * Keeps a copy of a loaded library's read-only parts and reports the first part that no longer
 * matches it. Remembering fills the copies together with the library's name and base, comparing
 * reads the live image against them and notes a fault, and forgetting compares one last time and
 * empties them. One lock covers all of this state. The live image is read directly, so the library
 * must stay loaded from remembering until forgetting.
 */
#include "host/semhost/validate/instruments/image_state.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/semhost/validate/instruments/faults.h"

namespace semhost::validate {

namespace {

// part points into the live image, bytes holds what was there when it was remembered.
struct Copy {
    ImagePart part;
    std::vector<unsigned char> bytes;
};

std::mutex imageLock;
std::vector<Copy> copies;
std::string imageName;
// Taken off an address to give the offset printed in a fault, which stays the same wherever the
// library is loaded.
uintptr_t imageBase = 0;

// Plain loops the sanitizers leave alone: a module built with one keeps
// poisoned red zones between its constants, which are the image all the same.
__attribute__((no_sanitize("address", "thread"), noinline)) void copyImage(const unsigned char* from, size_t size,
                                                                           unsigned char* to) {
    for (size_t i = 0; i < size; ++i) to[i] = from[i];
}

// The first byte that differs, or size.
__attribute__((no_sanitize("address", "thread"), noinline)) size_t firstDifference(const unsigned char* now,
                                                                                   const unsigned char* copy,
                                                                                   size_t size) {
    for (size_t i = 0; i < size; ++i)
        if (now[i] != copy[i]) return i;
    return size;
}

// Counts every differing byte, not only the first: a copy 10 20 30 against 10 21 31 gives 2.
__attribute__((no_sanitize("address", "thread"), noinline)) size_t differences(const unsigned char* now,
                                                                               const unsigned char* copy, size_t size) {
    size_t count = 0;
    for (size_t i = 0; i < size; ++i) count += now[i] != copy[i];
    return count;
}

}  // namespace

void rememberImage(const void* inLibrary) {
    const std::lock_guard<std::mutex> hold(imageLock);
    // Copies of an earlier library go first, as their addresses may no longer be mapped. A null
    // address therefore just empties the list.
    copies.clear();
    if (!inLibrary) return;
    for (const ImagePart& part : readOnlyParts(inLibrary, imageName, imageBase)) {
        copies.push_back({part, std::vector<unsigned char>(part.size)});
        // Copied after the push, straight into the stored buffer, which already has the part's
        // size.
        copyImage(part.start, part.size, copies.back().bytes.data());
    }
}

void compareImage(const std::string& when) {
    const std::lock_guard<std::mutex> hold(imageLock);
    for (Copy& copy : copies) {
        const unsigned char* now = copy.part.start;
        const size_t size = copy.bytes.size();
        const size_t first = firstDifference(now, copy.bytes.data(), size);
        // firstDifference answers size when nothing differs, so first is a valid index from here
        // on.
        if (first == size) continue;
        const size_t differing = differences(now, copy.bytes.data(), size);
        const unsigned char was = copy.bytes[first];
        unsigned char is = 0;
        // Read through copyImage, because the changed byte may lie in a red zone that a plain read
        // would trip over.
        copyImage(now + first, 1, &is);
        char text[256];
        std::snprintf(text, sizeof text,
                      "the library's read-only image was rewritten %s: %zu byte%s of %s (%zu bytes) differ from the "
                      "loaded image, the first at %s+0x%lX (0x%02X, it was 0x%02X)",
                      when.c_str(), differing, differing == 1 ? "" : "s", copy.part.name.c_str(), copy.bytes.size(),
                      imageName.c_str(),
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(now + first) - imageBase), unsigned(is),
                      unsigned(was));
        // Takes the lock of the noted faults while imageLock is held, so nothing holding that lock
        // may call into here.
        noteFault(text);
        // Once is enough: a rewrite stays for every later comparison.
        copies.clear();
        // The loop cannot go on, since its list has just been emptied.
        return;
    }
}

void forgetImage() {
    // Called before the lock is taken: compareImage takes the same mutex, which is not recursive,
    // so holding it here would deadlock.
    compareImage("before the library unloaded");
    const std::lock_guard<std::mutex> hold(imageLock);
    copies.clear();
}

}  // namespace semhost::validate
