// DejaVu Sans Book 2.37, the overlay's and the prompt icons' font, held in the program.
    .section .rodata
    .balign 16
    .globl kq_font_ttf
    .globl kq_font_ttf_end
kq_font_ttf:
    .incbin "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
kq_font_ttf_end:
    .section .note.GNU-stack,"",@progbits
