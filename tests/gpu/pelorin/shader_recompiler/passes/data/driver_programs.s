; Compute programs for the driver goldens, one per "; program NAME" section. Regenerate
; driver_programs.txt with make_driver_programs.py (llvm-mc -arch=amdgcn -mcpu=bonaire).

; program loop_then_exec_skip
s_mov_b32 vcc_hi, 0x1234
v_mov_b32 v1, v0
s_mov_b32 s4, 3
loop:
v_mov_b32 v2, s4
s_mov_b32 s5, s4
s_cbranch_scc0 loop
s_cbranch_execz skip
v_mov_b32 v3, s5
skip:
v_mov_b32 v4, v3
s_endpgm

; program if_else_merge
s_mov_b32 vcc_hi, 0x5678
s_mov_b32 s4, s0
s_cbranch_scc1 other
v_mov_b32 v1, s4
s_branch done
other:
v_mov_b32 v1, 7
done:
v_mov_b32 v2, v1
s_endpgm

; program nested_loops_exec
s_mov_b32 vcc_hi, 0x9abc
s_mov_b64 s[4:5], exec
outer:
v_mov_b32 v1, s4
inner:
s_mov_b32 s6, s5
s_cbranch_vccz inner
s_cbranch_execnz outer
s_mov_b64 exec, s[4:5]
v_mov_b32 v2, v1
s_endpgm

; program shared_write_read
s_mov_b32 vcc_hi, 0x2222
v_mov_b32 v1, s0
ds_write_b32 v0, v1
s_waitcnt lgkmcnt(0)
ds_read_b32 v2, v0 offset:4
s_waitcnt lgkmcnt(0)
ds_write_b32 v0, v2 offset:8
s_endpgm

; program shared_uniform_if
s_mov_b32 vcc_hi, 0x3333
s_cmp_eq_u32 s0, 0
s_cbranch_scc1 skip
v_mov_b32 v1, s1
ds_write_b32 v0, v1
s_waitcnt lgkmcnt(0)
ds_read_b32 v2, v0 offset:4
s_waitcnt lgkmcnt(0)
ds_write_b32 v0, v2 offset:8
skip:
ds_read_b32 v3, v0 offset:12
s_waitcnt lgkmcnt(0)
ds_write_b32 v0, v3 offset:16
s_endpgm

; program shared_exec_mask
s_mov_b32 vcc_hi, 0x5555
ds_write_b32 v0, v0
s_and_saveexec_b64 s[6:7], s[2:3]
v_mov_b32 v1, s1
ds_write_b32 v0, v1 offset:4
s_waitcnt lgkmcnt(0)
ds_read_b32 v2, v0 offset:8
s_mov_b64 exec, s[6:7]
s_waitcnt lgkmcnt(0)
ds_read_b32 v3, v0 offset:12
s_waitcnt lgkmcnt(0)
ds_write_b32 v0, v3 offset:16
s_endpgm
