// The checked call for x86-64 under the System V convention.
#include <iterator>

#include "host/semhost/validate/instruments/checked_call.h"

// The same for the System V calling convention, which gives the callee a
// 16-byte aligned stack and no other: offset and count are not used, the six
// integer words go in their registers and the float in xmm0. changed[0]:
// 1 rbx, 2 r12, 4 r13, 8 r14, 16 r15, 32 rbp, 64 rsp.
asm(R"(
    .text
    .globl semhostCallChecked
    .hidden semhostCallChecked
    .type semhostCallChecked, @function
semhostCallChecked:
    pushq %rbp
    movq %rsp, %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $88, %rsp
    movq %rbp, %rax
    xorq $0x2A5F1C63, %rax
    movq %rax, -48(%rbp)
    movq %r8, -64(%rbp)
    movq %rdi, %r11
    movq %rdx, %r10
    movq %rsp, %rax
    subq $16, %rax
    andq $-16, %rax
    movq %rax, -56(%rbp)
    movq %rax, %rsp
    movq %rbp, %rbx
    xorq $0x13B7E5A1, %rbx
    movq %rbp, %r12
    xorq $0x5C2D9F07, %r12
    movq %rbp, %r13
    xorq $0x6E41B3D5, %r13
    movq %rbp, %r14
    xorq $0x3D8A6F29, %r14
    movq %rbp, %r15
    xorq $0x71C4D08B, %r15
    movq 0(%r10), %rdi
    movq 8(%r10), %rsi
    movq 16(%r10), %rdx
    movq 24(%r10), %rcx
    movq 32(%r10), %r8
    movq 40(%r10), %r9
    movl $1, %eax
    cld
    call *%r11

    movq %rbx, %rcx
    xorq $0x13B7E5A1, %rcx
    cmpq %rcx, %rbp
    je 2f
    movq %r12, %rcx
    xorq $0x5C2D9F07, %rcx
    movq %r13, %rdx
    xorq $0x6E41B3D5, %rdx
    cmpq %rcx, %rdx
    je 2f
    movq %r14, %rcx
    xorq $0x3D8A6F29, %rcx
    movq %r15, %rdx
    xorq $0x71C4D08B, %rdx
    cmpq %rcx, %rdx
    je 2f
    ud2
2:  movq %rcx, %rdx
    xorq $0x2A5F1C63, %rdx
    cmpq %rdx, -48(%rcx)
    je 3f
    ud2
3:  movq %rax, -72(%rcx)
    movq %rbx, -80(%rcx)
    movq %r12, -88(%rcx)
    movq %r13, -96(%rcx)
    movq %r14, -104(%rcx)
    movq %r15, -112(%rcx)
    movq %rbp, -120(%rcx)
    movq %rsp, -128(%rcx)
    movq %rcx, %rbp
    xorl %edx, %edx
    movq %rbp, %rcx
    xorq $0x13B7E5A1, %rcx
    cmpq -80(%rbp), %rcx
    je 4f
    orl $1, %edx
4:  movq %rbp, %rcx
    xorq $0x5C2D9F07, %rcx
    cmpq -88(%rbp), %rcx
    je 4f
    orl $2, %edx
4:  movq %rbp, %rcx
    xorq $0x6E41B3D5, %rcx
    cmpq -96(%rbp), %rcx
    je 4f
    orl $4, %edx
4:  movq %rbp, %rcx
    xorq $0x3D8A6F29, %rcx
    cmpq -104(%rbp), %rcx
    je 4f
    orl $8, %edx
4:  movq %rbp, %rcx
    xorq $0x71C4D08B, %rcx
    cmpq -112(%rbp), %rcx
    je 4f
    orl $16, %edx
4:  cmpq -120(%rbp), %rbp
    je 4f
    orl $32, %edx
4:  movq -56(%rbp), %rcx
    cmpq -128(%rbp), %rcx
    je 4f
    orl $64, %edx
4:  movq -64(%rbp), %rcx
    movl %edx, (%rcx)
    movq -128(%rbp), %rax
    subq -56(%rbp), %rax
    movl %eax, 4(%rcx)
    movq -72(%rbp), %rax
    leaq -40(%rbp), %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size semhostCallChecked, .-semhostCallChecked
)");

namespace semhost::validate::abi {

const char* const keptRegisters[] = {"rbx", "r12", "r13", "r14", "r15", "rbp", "rsp"};
const size_t keptRegisterCount = std::size(keptRegisters);
const uint32_t stackPointerBit = 64;

// The convention promises 16-byte alignment at a call, and nothing else.
uint32_t nextStackOffset() { return 0; }

}  // namespace semhost::validate::abi
