// kq_setjmp / kq_longjmp (System V: rdi = buffer, esi = value). The layout is the one described
// in runtime_jmp.h.
    .text
    .globl kq_setjmp
    .type kq_setjmp, @function
    .p2align 4
kq_setjmp:
    movq %rbx, 0(%rdi)
    movq %rbp, 8(%rdi)
    movq %rdi, 16(%rdi)
    movq %rsi, 24(%rdi)
    movq %r12, 32(%rdi)
    movq %r13, 40(%rdi)
    movq %r14, 48(%rdi)
    movq %r15, 56(%rdi)
    leaq 8(%rsp), %rdx
    movq %rdx, 64(%rdi)
    movq (%rsp), %rdx
    movq %rdx, 72(%rdi)
    movdqu %xmm6, 80(%rdi)
    movdqu %xmm7, 96(%rdi)
    movdqu %xmm8, 112(%rdi)
    movdqu %xmm9, 128(%rdi)
    movdqu %xmm10, 144(%rdi)
    movdqu %xmm11, 160(%rdi)
    movdqu %xmm12, 176(%rdi)
    movdqu %xmm13, 192(%rdi)
    movdqu %xmm14, 208(%rdi)
    movdqu %xmm15, 224(%rdi)
    stmxcsr 240(%rdi)
    fnstcw 244(%rdi)
    xorl %eax, %eax
    ret
    .size kq_setjmp, .-kq_setjmp

    .globl kq_longjmp
    .type kq_longjmp, @function
    .p2align 4
kq_longjmp:
    movl %esi, %eax
    testl %eax, %eax
    jnz 1f
    movl $1, %eax
1:
    movq 0(%rdi), %rbx
    movq 8(%rdi), %rbp
    movq 32(%rdi), %r12
    movq 40(%rdi), %r13
    movq 48(%rdi), %r14
    movq 56(%rdi), %r15
    movdqu 80(%rdi), %xmm6
    movdqu 96(%rdi), %xmm7
    movdqu 112(%rdi), %xmm8
    movdqu 128(%rdi), %xmm9
    movdqu 144(%rdi), %xmm10
    movdqu 160(%rdi), %xmm11
    movdqu 176(%rdi), %xmm12
    movdqu 192(%rdi), %xmm13
    movdqu 208(%rdi), %xmm14
    movdqu 224(%rdi), %xmm15
    ldmxcsr 240(%rdi)
    fnclex
    fldcw 244(%rdi)
    movq 24(%rdi), %rsi
    movq 64(%rdi), %rsp
    movq 72(%rdi), %rdx
    movq 16(%rdi), %rdi
    jmp *%rdx
    .size kq_longjmp, .-kq_longjmp

    .section .note.GNU-stack,"",@progbits
