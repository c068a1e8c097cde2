// Calls into the library with the stack pointer placed where a host built by
// another compiler may leave it: 32-bit Windows promises only 4-byte
// alignment, and code that assumes 16 would fault on an SSE store.
#pragma once

#include <cstdint>

extern "C" {

// Copies count argument words from args onto a fresh stack area, places esp
// `offset` bytes above a 16-byte boundary (offset 0, 4, 8 or 12) at the call
// instruction and calls target (cdecl or stdcall: esp is restored from the
// frame either way). Answers eax.
uint32_t __cdecl e2eCallWithStackOffset(uint32_t target, uint32_t offset, const uint32_t* args, uint32_t count);

// A target that answers esp as it was at its call instruction, so a test can
// see what the thunk really delivers.
uint32_t __cdecl e2eStackAtCall(void);
}
