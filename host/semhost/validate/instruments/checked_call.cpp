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
#include "host/semhost/validate/support.h"

#if defined(__i386__)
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
#elif defined(__x86_64__) && defined(__ELF__)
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
#endif
