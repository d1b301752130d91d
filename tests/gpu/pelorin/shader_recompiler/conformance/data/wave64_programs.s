; Compute programs of the wave64 tests (v0 the invocation index, s16 the workgroup id).
; User data: s[4:7] the V# of the output buffer (eight dwords per invocation), s8 the workgroup's
; invocation count.
; program wave_ballot_lanes (a ballot of a lane-dependent condition, its masked bit count, and
; reads of lanes 0, 7, 8, 40 and 63 of a lane-dependent value)
s_mov_b32 vcc_hi, 0x4901
s_mul_i32 s20, s16, 5
v_mul_u32_u24 v1, 37, v0
v_add_i32 v1, vcc, s20, v1
v_and_b32 v1, 63, v1
v_cmp_gt_u32 s[22:23], 23, v1
v_mbcnt_lo_u32_b32 v2, s22, 0
v_mbcnt_hi_u32_b32 v2, s23, v2
v_mov_b32 v3, s22
v_mov_b32 v4, s23
v_mul_u32_u24 v10, 3, v0
v_add_i32 v10, vcc, s20, v10
v_add_i32 v10, vcc, 0x64, v10
v_readlane_b32 s24, v10, 0
v_readlane_b32 s25, v10, 7
v_readlane_b32 s26, v10, 8
v_readlane_b32 s27, v10, 40
v_readlane_b32 s28, v10, 63
v_mov_b32 v5, s24
v_mov_b32 v6, s25
v_mov_b32 v7, s26
v_mov_b32 v8, s27
v_mov_b32 v9, s28
s_mul_i32 s21, s16, s8
v_add_i32 v11, vcc, s21, v0
buffer_store_dwordx4 v[2:5], v11, s[4:7], 0 idxen
buffer_store_dwordx4 v[6:9], v11, s[4:7], 0 idxen offset:16
s_endpgm
; program lds_48k_ballot (48 KiB of workgroup memory, more than the host holds, and a ballot of
; what each lane reads from its neighbour, with a read of lane 40)
s_mov_b32 vcc_hi, 0x4902
s_mov_b32 m0, -1
v_lshlrev_b32 v1, 2, v0
v_add_i32 v2, vcc, s16, v0
ds_write_b32 v1, v2 offset:48896
s_waitcnt lgkmcnt(0)
s_barrier
v_add_i32 v3, vcc, 1, v0
v_and_b32 v3, 63, v3
v_lshlrev_b32 v3, 2, v3
ds_read_b32 v4, v3 offset:48896
s_waitcnt lgkmcnt(0)
v_and_b32 v5, 1, v4
v_cmp_eq_u32 s[22:23], 1, v5
v_mov_b32 v5, s22
v_mov_b32 v6, s23
v_readlane_b32 s24, v4, 40
v_mov_b32 v7, s24
s_lshl_b32 s21, s16, 6
v_add_i32 v8, vcc, s21, v0
buffer_store_dwordx4 v[4:7], v8, s[4:7], 0 idxen
s_endpgm
; program wave_ballot_loop (ballot-heavy, for timing: 64 rounds of a ballot of a lane-dependent
; condition and its masked bit count, summed per lane)
s_mov_b32 vcc_hi, 0x4903
v_mov_b32 v2, 0
v_mov_b32 v1, v0
s_mov_b32 s20, 64
loop:
v_mul_u32_u24 v1, 5, v1
v_add_i32 v1, vcc, 3, v1
v_and_b32 v1, 63, v1
v_cmp_gt_u32 s[22:23], 23, v1
v_mbcnt_lo_u32_b32 v3, s22, 0
v_mbcnt_hi_u32_b32 v3, s23, v3
v_add_i32 v2, vcc, v2, v3
s_sub_u32 s20, s20, 1
s_cmp_lg_u32 s20, 0
s_cbranch_scc1 loop
s_lshl_b32 s21, s16, 6
v_add_i32 v4, vcc, s21, v0
buffer_store_dword v2, v4, s[4:7], 0 idxen
s_endpgm
