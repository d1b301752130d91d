; Compute programs of the workgroup-memory tests (v0 the invocation index, s16 the workgroup id).
; User data: s[4:7] the V# of the output buffer.
; program lds_48k_neighbours (48 KiB: each lane writes three dwords spread over the whole size,
; then sums the three of the next lane)
s_mov_b32 vcc_hi, 0x4801
s_mov_b32 m0, -1
v_lshlrev_b32 v1, 2, v0
s_lshl_b32 s20, s16, 16
v_or_b32 v2, s20, v0
ds_write_b32 v1, v2
v_or_b32 v3, 0x100, v2
ds_write_b32 v1, v3 offset:16384
v_or_b32 v4, 0x200, v2
ds_write_b32 v1, v4 offset:48896
s_waitcnt lgkmcnt(0)
s_barrier
v_add_i32 v5, vcc, 1, v0
v_and_b32 v5, 63, v5
v_lshlrev_b32 v5, 2, v5
ds_read_b32 v6, v5
ds_read_b32 v7, v5 offset:16384
ds_read_b32 v8, v5 offset:48896
s_waitcnt lgkmcnt(0)
v_add_i32 v6, vcc, v6, v7
v_add_i32 v6, vcc, v6, v8
s_lshl_b32 s21, s16, 6
v_add_i32 v9, vcc, s21, v0
buffer_store_dword v6, v9, s[4:7], 0 idxen
s_endpgm
; program lds_atomics_32_64 (a 64-bit add, a 32-bit add and a 32-bit max of every lane)
s_mov_b32 vcc_hi, 0x4802
s_mov_b32 m0, -1
v_mov_b32 v1, 0
v_mov_b32 v2, 0
v_mov_b32 v3, 0
ds_write_b64 v1, v[2:3]
ds_write_b32 v1, v2 offset:8
ds_write_b32 v1, v2 offset:12
s_waitcnt lgkmcnt(0)
s_barrier
v_add_i32 v4, vcc, 1, v0
v_mov_b32 v5, v4
ds_add_u64 v1, v[4:5]
ds_add_u32 v1, v4 offset:8
ds_max_u32 v1, v0 offset:12
s_waitcnt lgkmcnt(0)
s_barrier
ds_read_b64 v[6:7], v1
ds_read_b32 v8, v1 offset:8
ds_read_b32 v9, v1 offset:12
s_waitcnt lgkmcnt(0)
s_lshl_b32 s21, s16, 6
v_add_i32 v10, vcc, s21, v0
buffer_store_dwordx4 v[6:9], v10, s[4:7], 0 idxen
s_endpgm
; program lds_short_halves (neighbouring lanes write the two halves of one dword at once)
s_mov_b32 vcc_hi, 0x4803
s_mov_b32 m0, -1
v_lshlrev_b32 v1, 1, v0
s_lshl_b32 s21, s16, 6
v_add_i32 v2, vcc, s21, v0
ds_write_b16 v1, v2
s_waitcnt lgkmcnt(0)
s_barrier
ds_read_u16 v3, v1
v_lshlrev_b32 v4, 2, v0
v_and_b32 v4, 0x7c, v4
ds_read_b32 v5, v4
s_waitcnt lgkmcnt(0)
v_mov_b32 v4, v5
buffer_store_dwordx2 v[3:4], v2, s[4:7], 0 idxen
s_endpgm
