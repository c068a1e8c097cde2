/*
 * Calls into the module through the assembly thunk and turns whatever the thunk found changed into
 * one noted fault, handing back the module's answer either way. The stack offset is made known to
 * the crash report before the call, and the earlier one is put back afterwards, so a call nested
 * in another does not lose the outer one's offset.
 */
#include "host/semhost/validate/instruments/checked_call.h"

#include <cstdlib>
#include <string>

#include "host/semhost/validate/instruments/crash_report.h"
#include "host/semhost/validate/instruments/faults.h"

namespace semhost::validate {

uintptr_t checkedCall(const ModuleCall& call) noexcept {
    const uint32_t offset = abi::nextStackOffset();
    const int outer = crashStackOffset(int(offset));
    uint32_t changed[2] = {0, 0};
    const uintptr_t answer = semhostCallChecked(call.entry, offset, call.words, call.count, call.floatValue, changed);
    crashStackOffset(outer);
    if (changed[0]) {
        const CrashCall running = crashCall();
        std::string what;
        // The stack pointer is in the name table too but gets its own clause below. On x86-64 a
        // mask of 5 reads "rbx, r13".
        for (size_t bit = 0; bit < abi::keptRegisterCount; ++bit)
            if ((changed[0] >> bit & 1) && (1u << bit) != abi::stackPointerBit)
                what += (what.empty() ? "" : ", ") + std::string(abi::keptRegisters[bit]);
        std::string text =
            std::string(running.entry ? callName(running.entry, running.detail) : "a call into the module") +
            " returned";
        if (!what.empty()) text += " with " + what + " changed, which a callee keeps";
        // The distance is signed though kept in an unsigned word: 0xFFFFFFF8 reads as 8 bytes
        // below.
        if (changed[0] & abi::stackPointerBit)
            text += std::string(what.empty() ? "" : " and") + " with the stack pointer " +
                    std::to_string(std::abs(int32_t(changed[1]))) + " bytes " +
                    (int32_t(changed[1]) > 0 ? "above" : "below") + " where it was (the caller removes the arguments)";
        noteFault(text + " (called with the stack at " + std::to_string(offset) + " modulo 16)");
    }
    return answer;
}

}  // namespace semhost::validate
