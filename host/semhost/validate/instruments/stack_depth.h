// How deep each call into the module takes the stack: on a thread of the
// check's own, whose stack it knows, the unused stack below the caller is
// filled with a pattern before every call and searched afterwards for the
// deepest byte the call changed. A module has no say in the stack a host
// gives it, and a host's threads (audio threads above all) may have small
// ones.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace semhost::validate {

// The deepest a call may take the stack, the host's own frames under its
// requests included.
constexpr size_t stackBound = 256 * 1024;

struct StackUse {
    size_t deepest = 0;  // bytes below the caller's frame
    std::string call;    // the call that went deepest, as failures name it
};

// Runs work on a new thread with a stack of the given size and measures
// every call into the module made there; answers the deepest, or why the
// thread could not run (in call, with deepest 0).
StackUse measureStack(size_t stackSize, const std::function<void()>& work);

// From the watch, around each call, first thing after it: no-ops on threads
// not being measured. afterCallOnStack answers whether the call went deeper
// than any before it, which nameDeepestCall then names.
void beforeCallOnStack();
bool afterCallOnStack();
void nameDeepestCall(const std::string& call);

// By platform (stack_depth_posix.cpp, stack_depth_win32.cpp): runs work on a
// new thread with that much stack, and on that thread, the lowest address of
// the stack it may use. Answers why it could not run, or empty.
std::string runOnThread(size_t stackSize, const std::function<void()>& work);
const unsigned char* stackFloor();

}  // namespace semhost::validate
