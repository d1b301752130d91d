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
