; Compute programs for the pipeline cache tests, one per "; program NAME" section. Regenerate
; pipeline_programs.txt with make_pipeline_programs.py (llvm-mc -arch=amdgcn -mcpu=bonaire).
; Each keeps a value per invocation in shared memory; user data reaches them through the flat
; buffer.

; program scale_user_data
; The words 1920, 1/960 and 1920 again sit in the code for the resolution scan.
s_mov_b32 vcc_hi, 0x780
v_mov_b32 v1, s0
v_add_f32 v1, 0x3a888889, v1
v_add_f32 v1, 0x780, v1
v_lshlrev_b32 v2, 2, v0
ds_write_b32 v2, v1
s_endpgm

; program copy_user_data
s_mov_b32 vcc_hi, 0x5555
v_mov_b32 v1, s1
v_lshlrev_b32 v2, 2, v0
ds_write_b32 v2, v1
s_endpgm

; program read_table
; Dword 1 of the table whose address is in user data s[2:3]: read by the resource-table walker.
s_mov_b32 vcc_hi, 0x7777
s_load_dword s4, s[2:3], 0x1
s_waitcnt lgkmcnt(0)
v_mov_b32 v1, s4
v_lshlrev_b32 v2, 2, v0
ds_write_b32 v2, v1
s_endpgm

; Graphics programs for the stage-binding and key tests. The tests point the leading literal at
; the binary-info block they place after each program.

; program vs_position
s_mov_b32 vcc_hi, 0x41
v_mov_b32 v1, 1.0
exp pos0 v1, v1, v1, v1 done
s_endpgm

; program vs_fetch
; Calls the fetch subroutine whose address is in s[4:5]; it loads attributes into v[4:7].
s_mov_b32 vcc_hi, 0x41
s_swappc_b64 s[0:1], s[4:5]
exp pos0 v4, v5, v6, v7 done
s_endpgm

; program vs_buffer
; Reads a vertex buffer through the V# in s[8:11].
s_mov_b32 vcc_hi, 0x41
buffer_load_dword v1, v0, s[8:11], 0 idxen
s_waitcnt vmcnt(0)
exp pos0 v1, v1, v1, v1 done
s_endpgm

; program fs_mrt2
s_mov_b32 vcc_hi, 0x41
v_mov_b32 v0, 1.0
exp mrt2 v0, v0, v0, v0 done vm
s_endpgm

; program fs_mrt0123
s_mov_b32 vcc_hi, 0x41
v_mov_b32 v0, 1.0
exp mrt0 v0, v0, v0, v0 vm
exp mrt1 v0, v0, v0, v0 vm
exp mrt2 v0, v0, v0, v0 vm
exp mrt3 v0, v0, v0, v0 done vm
s_endpgm

; program stage_end
s_mov_b32 vcc_hi, 0x41
s_endpgm

; Programs of the end-to-end triangle.

; program vs_triangle
; Vertex n of (-1,-1), (1,-1), (-1,1): x = 2 * (n & 1) - 1, y = 2 * ((n >> 1) & 1) - 1.
s_mov_b32 vcc_hi, 0x41
v_and_b32 v1, 1, v0
v_cvt_f32_u32 v1, v1
v_mad_f32 v1, v1, 2.0, -1.0
v_bfe_u32 v2, v0, 1, 1
v_cvt_f32_u32 v2, v2
v_mad_f32 v2, v2, 2.0, -1.0
v_mov_b32 v3, 0
v_mov_b32 v4, 1.0
exp pos0 v1, v2, v3, v4 done
s_endpgm

; program fs_red
; Opaque red into target 0.
s_mov_b32 vcc_hi, 0x41
v_mov_b32 v0, 1.0
v_mov_b32 v1, 0
exp mrt0 v0, v1, v1, v0 done vm
s_endpgm

; program vs_triangle_uv
; vs_triangle that also hands its position on as parameter 0 (the textured pixel program's
; coordinates).
s_mov_b32 vcc_hi, 0x41
v_and_b32 v1, 1, v0
v_cvt_f32_u32 v1, v1
v_mad_f32 v1, v1, 2.0, -1.0
v_bfe_u32 v2, v0, 1, 1
v_cvt_f32_u32 v2, v2
v_mad_f32 v2, v2, 2.0, -1.0
v_mov_b32 v3, 0
v_mov_b32 v4, 1.0
exp param0 v1, v2, v3, v4
exp pos0 v1, v2, v3, v4 done
s_endpgm

; Pixel program of the object-motion draw.

; program fs_mrt01234
; Opaque red, green, blue, white and black into targets 0 to 4.
s_mov_b32 vcc_hi, 0x41
v_mov_b32 v0, 1.0
v_mov_b32 v1, 0
exp mrt0 v0, v1, v1, v0 vm
exp mrt1 v1, v0, v1, v0 vm
exp mrt2 v1, v1, v0, v0 vm
exp mrt3 v0, v0, v0, v0 vm
exp mrt4 v1, v1, v1, v0 done vm
s_endpgm
