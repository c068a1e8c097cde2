// The checked call for 32-bit Windows: cdecl, with only 4-byte alignment of
// the stack promised, so every offset from a 16-byte boundary is tried.
#include <atomic>
#include <iterator>

#include "host/semhost/validate/instruments/checked_call.h"

// uint32_t semhostCallChecked(entry, offset, words, count, float, changed):
// copies count argument words to an area whose first word is offset bytes
// above a 16-byte boundary, calls entry with esp there (cdecl) and writes
// into changed[0] the registers it did not keep (1 ebx, 2 esi, 4 edi,
// 8 ebp, 16 esp) and into changed[1] how far esp moved. The float is among
// the words.
asm(R"(
    .text
    .globl _semhostCallChecked
    .def _semhostCallChecked; .scl 2; .type 32; .endef
_semhostCallChecked:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    subl $32, %esp
    movl %ebp, %eax
    xorl $0x2A5F1C63, %eax
    movl %eax, -16(%ebp)
    movl 20(%ebp), %ecx
    movl 16(%ebp), %esi
    leal 0(,%ecx,4), %edx
    movl %esp, %eax
    subl %edx, %eax
    subl $16, %eax
    andl $-16, %eax
    addl 12(%ebp), %eax
    movl %eax, -20(%ebp)
    movl %eax, %esp
    movl %eax, %edi
    cld
    rep movsl
    movl 8(%ebp), %eax
    movl %ebp, %ebx
    xorl $0x13B7E5A1, %ebx
    movl %ebp, %esi
    xorl $0x5C2D9F07, %esi
    movl %ebp, %edi
    xorl $0x6E41B3D5, %edi
    call *%eax

    movl %ebx, %ecx
    xorl $0x13B7E5A1, %ecx
    cmpl %ecx, %ebp
    je 2f
    movl %esi, %edx
    xorl $0x5C2D9F07, %edx
    cmpl %edx, %ebp
    je 1f
    cmpl %edx, %ecx
    je 2f
    movl %edi, %edx
    xorl $0x6E41B3D5, %edx
    cmpl %edx, %ebp
    je 1f
    cmpl %edx, %ecx
    je 2f
    movl %esi, %ecx
    xorl $0x5C2D9F07, %ecx
    cmpl %edx, %ecx
    je 2f
    ud2
1:  movl %edx, %ecx
2:  movl %ecx, %edx
    xorl $0x2A5F1C63, %edx
    cmpl %edx, -16(%ecx)
    je 3f
    ud2
3:  movl %eax, -24(%ecx)
    movl %ebx, -28(%ecx)
    movl %esi, -32(%ecx)
    movl %edi, -36(%ecx)
    movl %ebp, -40(%ecx)
    movl %esp, -44(%ecx)
    movl %ecx, %ebp
    xorl %edx, %edx
    movl %ebp, %ecx
    xorl $0x13B7E5A1, %ecx
    cmpl -28(%ebp), %ecx
    je 4f
    orl $1, %edx
4:  movl %ebp, %ecx
    xorl $0x5C2D9F07, %ecx
    cmpl -32(%ebp), %ecx
    je 4f
    orl $2, %edx
4:  movl %ebp, %ecx
    xorl $0x6E41B3D5, %ecx
    cmpl -36(%ebp), %ecx
    je 4f
    orl $4, %edx
4:  cmpl -40(%ebp), %ebp
    je 4f
    orl $8, %edx
4:  movl -20(%ebp), %ecx
    cmpl -44(%ebp), %ecx
    je 4f
    orl $16, %edx
4:  movl 28(%ebp), %ecx
    movl %edx, (%ecx)
    movl -44(%ebp), %eax
    subl -20(%ebp), %eax
    movl %eax, 4(%ecx)
    movl -24(%ebp), %eax
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

namespace semhost::validate::abi {

const char* const keptRegisters[] = {"ebx", "esi", "edi", "ebp", "esp"};
const size_t keptRegisterCount = std::size(keptRegisters);
const uint32_t stackPointerBit = 16;

uint32_t nextStackOffset() {
    static std::atomic<uint32_t> turn{0};
    return turn.fetch_add(1, std::memory_order_relaxed) % 4 * 4;
}

}  // namespace semhost::validate::abi
