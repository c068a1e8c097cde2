// Written in assembly because no compiler option may get between the chosen
// stack offset and the library's entry: the test program itself is built to
// tolerate any alignment, and it must not repair the one it hands on.
#include "tests/e2e/stack_offset_call.h"

static_assert(sizeof(void*) == 4, "the thunk is 32-bit x86 code");

asm(R"(
    .text
    .globl _e2eCallWithStackOffset
    .def _e2eCallWithStackOffset; .scl 2; .type 32; .endef
_e2eCallWithStackOffset:
    pushl %ebp
    movl %esp, %ebp
    pushl %esi
    pushl %edi
    movl 20(%ebp), %ecx
    movl 16(%ebp), %esi
    leal 0(,%ecx,4), %edx
    movl %esp, %eax
    subl %edx, %eax
    subl $16, %eax
    andl $-16, %eax
    addl 12(%ebp), %eax
    movl %eax, %esp
    movl %eax, %edi
    cld
    rep movsl
    movl 8(%ebp), %eax
    call *%eax
    leal -8(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebp
    ret

    .globl _e2eStackAtCall
    .def _e2eStackAtCall; .scl 2; .type 32; .endef
_e2eStackAtCall:
    leal 4(%esp), %eax
    ret
)");
