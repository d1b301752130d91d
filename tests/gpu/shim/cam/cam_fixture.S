// A stand-in for the game's camera code: loads every register from a RegisterFile, runs the two
// camera loads the mouse camera patches, then stores every register to a second RegisterFile.
// Position independent, so it can be copied into a synthetic code region.
    .intel_syntax noprefix
    .text
    .globl kqcam_fixture_code
    .globl kqcam_fixture_site
    .globl kqcam_fixture_end
    .p2align 4
// void kqcam_fixture_code(const RegisterFile* in /* rdi */, RegisterFile* out /* rsi */)
kqcam_fixture_code:
    push rbx
    push rbp
    push r12
    push r13
    push r14
    push r15
    push rsi
    vmovdqu ymm0, ymmword ptr [rdi + 128]
    vmovdqu ymm1, ymmword ptr [rdi + 160]
    vmovdqu ymm2, ymmword ptr [rdi + 192]
    vmovdqu ymm3, ymmword ptr [rdi + 224]
    vmovdqu ymm4, ymmword ptr [rdi + 256]
    vmovdqu ymm5, ymmword ptr [rdi + 288]
    vmovdqu ymm6, ymmword ptr [rdi + 320]
    vmovdqu ymm7, ymmword ptr [rdi + 352]
    vmovdqu ymm8, ymmword ptr [rdi + 384]
    vmovdqu ymm9, ymmword ptr [rdi + 416]
    vmovdqu ymm10, ymmword ptr [rdi + 448]
    vmovdqu ymm11, ymmword ptr [rdi + 480]
    vmovdqu ymm12, ymmword ptr [rdi + 512]
    vmovdqu ymm13, ymmword ptr [rdi + 544]
    vmovdqu ymm14, ymmword ptr [rdi + 576]
    vmovdqu ymm15, ymmword ptr [rdi + 608]
    push qword ptr [rdi + 120]
    popfq
    mov qword ptr [rsi + 640], rsp
    mov rax, qword ptr [rdi + 0]
    mov rbx, qword ptr [rdi + 8]
    mov rcx, qword ptr [rdi + 16]
    mov rdx, qword ptr [rdi + 24]
    mov rsi, qword ptr [rdi + 32]
    mov rbp, qword ptr [rdi + 48]
    mov r8, qword ptr [rdi + 56]
    mov r9, qword ptr [rdi + 64]
    mov r10, qword ptr [rdi + 72]
    mov r11, qword ptr [rdi + 80]
    mov r12, qword ptr [rdi + 88]
    mov r13, qword ptr [rdi + 96]
    mov r14, qword ptr [rdi + 104]
    mov r15, qword ptr [rdi + 112]
    mov rdi, qword ptr [rdi + 40]
kqcam_fixture_site:
    .byte 0xC4, 0xC1, 0x7A, 0x10, 0x85, 0x40, 0x01, 0x00, 0x00
    .byte 0xC4, 0xC1, 0x7A, 0x10, 0x8D, 0x50, 0x01, 0x00, 0x00
    xchg rdi, qword ptr [rsp]
    mov qword ptr [rdi + 0], rax
    mov qword ptr [rdi + 8], rbx
    mov qword ptr [rdi + 16], rcx
    mov qword ptr [rdi + 24], rdx
    mov qword ptr [rdi + 32], rsi
    mov qword ptr [rdi + 48], rbp
    mov qword ptr [rdi + 56], r8
    mov qword ptr [rdi + 64], r9
    mov qword ptr [rdi + 72], r10
    mov qword ptr [rdi + 80], r11
    mov qword ptr [rdi + 88], r12
    mov qword ptr [rdi + 96], r13
    mov qword ptr [rdi + 104], r14
    mov qword ptr [rdi + 112], r15
    pushfq
    pop qword ptr [rdi + 120]
    cld                 // the caller expects a clear direction flag back
    mov rax, qword ptr [rsp]
    mov qword ptr [rdi + 40], rax
    mov qword ptr [rdi + 648], rsp
    vmovdqu ymmword ptr [rdi + 128], ymm0
    vmovdqu ymmword ptr [rdi + 160], ymm1
    vmovdqu ymmword ptr [rdi + 192], ymm2
    vmovdqu ymmword ptr [rdi + 224], ymm3
    vmovdqu ymmword ptr [rdi + 256], ymm4
    vmovdqu ymmword ptr [rdi + 288], ymm5
    vmovdqu ymmword ptr [rdi + 320], ymm6
    vmovdqu ymmword ptr [rdi + 352], ymm7
    vmovdqu ymmword ptr [rdi + 384], ymm8
    vmovdqu ymmword ptr [rdi + 416], ymm9
    vmovdqu ymmword ptr [rdi + 448], ymm10
    vmovdqu ymmword ptr [rdi + 480], ymm11
    vmovdqu ymmword ptr [rdi + 512], ymm12
    vmovdqu ymmword ptr [rdi + 544], ymm13
    vmovdqu ymmword ptr [rdi + 576], ymm14
    vmovdqu ymmword ptr [rdi + 608], ymm15
    add rsp, 8
    pop r15
    pop r14
    pop r13
    pop r12
    pop rbp
    pop rbx
    vzeroupper
    ret
kqcam_fixture_end:

    .section .note.GNU-stack, "", @progbits
