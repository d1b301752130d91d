// jmp_probe(buffer, out, scratch_top): sets known values in the callee-saved registers, takes
// kq_setjmp, clobbers them and enters kq_longjmp (value 0) on the scratch stack; on the second
// return stores rbx, rbp, r12-r15 and the returned value in out[0..6].
    .text
    .globl jmp_probe
    .type jmp_probe, @function
jmp_probe:
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    pushq %rsi
    pushq %rdx
    pushq %rdi
    movabsq $0x1111111111111111, %rbx
    movabsq $0x2222222222222222, %rbp
    movabsq $0x3333333333333333, %r12
    movabsq $0x4444444444444444, %r13
    movabsq $0x5555555555555555, %r14
    movabsq $0x6666666666666666, %r15
    call kq_setjmp@PLT
    testl %eax, %eax
    jnz 1f
    xorl %ebx, %ebx
    xorl %ebp, %ebp
    xorl %r12d, %r12d
    xorl %r13d, %r13d
    xorl %r14d, %r14d
    xorl %r15d, %r15d
    movq (%rsp), %rdi
    movq 8(%rsp), %rsp
    xorl %esi, %esi
    jmp kq_longjmp@PLT
1:
    popq %rdi
    popq %rdx
    popq %rsi
    movq %rbx, 0(%rsi)
    movq %rbp, 8(%rsi)
    movq %r12, 16(%rsi)
    movq %r13, 24(%rsi)
    movq %r14, 32(%rsi)
    movq %r15, 40(%rsi)
    movq %rax, 48(%rsi)
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret
    .size jmp_probe, .-jmp_probe

    .section .note.GNU-stack,"",@progbits
