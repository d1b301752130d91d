// The mouse camera's trampoline. The patched game code jumps here (no call) with all of its
// registers live, so everything the game may hold is kept: the flags, every general register and
// the whole extended state (x87, MXCSR, xmm/ymm/zmm, masks) through XSAVE/XRSTOR.

    .intel_syntax noprefix
    .text

    .globl kqcam_stub
    .hidden kqcam_stub
    .type kqcam_stub, @function
    .p2align 4
kqcam_stub:
    // Step over the red zone: leaf code of the game may keep data below its stack pointer.
    lea rsp, [rsp - 128]
    pushfq
    test r13, r13
    jz .Lno_camera

    mov dword ptr [r13 + 0x130], 0x3F333333     // 0.7f
    push rax
    push rcx
    push rdx
    push rbx
    push rbp
    push rsi
    push rdi
    push r8
    push r9
    push r10
    push r11
    push r12
    push r13
    push r14
    push r15
    mov rbx, rsp
    cld                                         // the C entry expects a clear direction flag
    sub rsp, qword ptr [rip + kqcam_xsave_size]
    and rsp, -64
    // XSAVE writes only the XSTATE_BV bits of the components it saves; XRSTOR faults on a stray
    // bit there or on anything non-zero in the rest of the header, so the whole header is cleared.
    xor eax, eax
    mov qword ptr [rsp + 512], rax
    mov qword ptr [rsp + 520], rax
    mov qword ptr [rsp + 528], rax
    mov qword ptr [rsp + 536], rax
    mov qword ptr [rsp + 544], rax
    mov qword ptr [rsp + 552], rax
    mov qword ptr [rsp + 560], rax
    mov qword ptr [rsp + 568], rax
    mov eax, -1
    mov edx, -1
    xsave64 [rsp]

    mov rdi, r13
    call kqcam_apply@PLT

    mov eax, -1
    mov edx, -1
    xrstor64 [rsp]
    mov rsp, rbx
    pop r15
    pop r14
    pop r13
    pop r12
    pop r11
    pop r10
    pop r9
    pop r8
    pop rdi
    pop rsi
    pop rbp
    pop rbx
    pop rdx
    pop rcx
    pop rax
    popfq
    lea rsp, [rsp + 128]

    // The two instructions the patch replaced, reading the angles just written.
    vmovss xmm0, dword ptr [r13 + 0x140]
    vmovss xmm1, dword ptr [r13 + 0x150]
    jmp qword ptr [rip + kqcam_return]

.Lno_camera:
    popfq
    lea rsp, [rsp + 128]
    jmp qword ptr [rip + kqcam_return]
    .size kqcam_stub, . - kqcam_stub

    .section .note.GNU-stack, "", @progbits
