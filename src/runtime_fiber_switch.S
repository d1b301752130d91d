// Fiber context switch. The layout of a saved state is Fiber::Regs (runtime_fiber.h):
// rbx 0, rbp 8, r12 16, r13 24, r14 32, r15 40, rsp 48, MXCSR 56, x87 control word 60.

    .text

// fiber_switch(save = rdi, load = rsi): saves the caller's callee-saved registers, its stack
// pointer (pointing at the return address), MXCSR and the x87 control word into `save`; loads
// the same from `load`, the control registers before the stack pointer, and returns through the
// return address on the loaded stack. rdi, rsi and the xmm registers are scratch in System V.
    .globl fiber_switch
    .type fiber_switch, @function
    .p2align 4
fiber_switch:
    .cfi_startproc
    movq %rbx, 0(%rdi)
    movq %rbp, 8(%rdi)
    movq %r12, 16(%rdi)
    movq %r13, 24(%rdi)
    movq %r14, 32(%rdi)
    movq %r15, 40(%rdi)
    movq %rsp, 48(%rdi)
    stmxcsr 56(%rdi)
    fnstcw 60(%rdi)
    movq 0(%rsi), %rbx
    movq 8(%rsi), %rbp
    movq 16(%rsi), %r12
    movq 24(%rsi), %r13
    movq 32(%rsi), %r14
    movq 40(%rsi), %r15
    ldmxcsr 56(%rsi)
    fldcw 60(%rsi)
    movq 48(%rsi), %rsp
    ret
    .cfi_endproc
    .size fiber_switch, .-fiber_switch

// fiber_start: the first return address of a fresh fiber, entered with the stack pointer a
// multiple of 16, r12 = entry routine, r13 = its first argument, r14 = the run argument. The
// fiber's stack has no caller: unwinding stops here.
    .globl fiber_start
    .type fiber_start, @function
    .p2align 4
fiber_start:
    .cfi_startproc
    .cfi_undefined rip
    call fiber_begin@PLT
    movq %r13, %rdi
    movq %r14, %rsi
    call *%r12
    call fiber_entry_returned@PLT
    ud2
    .cfi_endproc
    .size fiber_start, .-fiber_start

    .section .note.GNU-stack,"",@progbits
