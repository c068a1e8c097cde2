// The call the validator makes into a module, in assembly because the
// stack pointer and the registers are what it is about: no compiler may
// realign the stack between the chosen offset and the entry, nor keep
// anything of its own in a callee-saved register across the call.
//
// Before the call every callee-saved register holds a value derived from
// the thunk's frame address, and the frame holds a word that vouches for
// that address. After it the frame is found again from any two registers
// that still agree, even when the module changed one or two of them, every
// register is compared with what it held and the host's own are put back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/binding/binding.h"

// uint32_t/uint64_t semhostCallChecked(entry, offset, words, count, float,
// changed): in assembly, one for each platform's calling convention (see
// checked_call_posix.cpp and checked_call_win32.cpp).
extern "C" uintptr_t semhostCallChecked(const void* entry, uint32_t offset, const uintptr_t* words, uint32_t count,
                                        float floatValue, uint32_t* changed);

namespace semhost::validate {

// Every call into the module: with the stack at each offset from a 16-byte
// boundary in turn that the platform's convention allows (32-bit Windows
// promises only 4-byte alignment), and checked for what it must keep; what
// it did not keep is a noted fault. The validator's moduleCaller.
uintptr_t checkedCall(const ModuleCall& call) noexcept;

namespace abi {
// The registers a callee keeps, by the bits semhostCallChecked answers, and
// the stack pointer's bit among them.
extern const char* const keptRegisters[];
extern const size_t keptRegisterCount;
extern const uint32_t stackPointerBit;
// The stack's offset from a 16-byte boundary for the next call.
uint32_t nextStackOffset();
}  // namespace abi

}  // namespace semhost::validate
