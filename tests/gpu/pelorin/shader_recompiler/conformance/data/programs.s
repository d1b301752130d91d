; Compute programs of the conformance tests (64 invocations, v0 the invocation index). User data:
; s[4:7] the V# under test, s8 a scalar offset, s[12:15] a second V#. v1 = 0x100 + v0 is the
; marker each lane stores.
; program store_idx_imm_soffset
s_mov_b32 vcc_hi, 0x4701
v_add_i32 v1, vcc, 0x100, v0
buffer_store_dword v1, v0, s[4:7], 16 idxen offset:4
s_endpgm
; program store_idx_sreg_soffset
s_mov_b32 vcc_hi, 0x4702
v_add_i32 v1, vcc, 0x100, v0
buffer_store_dword v1, v0, s[4:7], s8 idxen offset:4
s_endpgm
; program store_idx_offen
s_mov_b32 vcc_hi, 0x4703
v_add_i32 v1, vcc, 0x100, v0
v_mov_b32 v2, v0
v_lshlrev_b32 v3, 3, v0
buffer_store_dword v1, v[2:3], s[4:7], s8 idxen offen offset:8
s_endpgm
; program store_offen
s_mov_b32 vcc_hi, 0x4704
v_add_i32 v1, vcc, 0x100, v0
v_lshlrev_b32 v3, 3, v0
buffer_store_dword v1, v3, s[4:7], s8 offen offset:12
s_endpgm
; program store_short_idx
s_mov_b32 vcc_hi, 0x4705
v_add_i32 v1, vcc, 0x100, v0
buffer_store_short v1, v0, s[4:7], s8 idxen offset:5
s_endpgm
; program store_short_idx_offen
s_mov_b32 vcc_hi, 0x4706
v_add_i32 v1, vcc, 0x100, v0
v_mov_b32 v2, v0
v_lshlrev_b32 v3, 1, v0
buffer_store_short v1, v[2:3], s[4:7], s8 idxen offen offset:2
s_endpgm
; program store_no_index
s_mov_b32 vcc_hi, 0x4707
v_add_i32 v1, vcc, 0x100, v0
buffer_store_dword v1, off, s[4:7], s8 offset:8
s_endpgm
; program load_format_copy
s_mov_b32 vcc_hi, 0x4708
buffer_load_format_xyzw v[4:7], v0, s[4:7], 0 idxen
s_waitcnt vmcnt(0)
buffer_store_dwordx4 v[4:7], v0, s[12:15], 0 idxen
s_endpgm
; program format_round_trip
s_mov_b32 vcc_hi, 0x4709
buffer_load_format_xyzw v[4:7], v0, s[4:7], 0 idxen
s_waitcnt vmcnt(0)
buffer_store_format_xyzw v[4:7], v0, s[12:15], 0 idxen
s_endpgm
; program gds_append_slots
s_mov_b32 vcc_hi, 0x470a
s_mov_b32 m0, 0x00100000
ds_append v4 offset:4 gds
v_mbcnt_hi_u32_b32_e64 v5, exec_hi, 0
v_mbcnt_lo_u32_b32_e64 v5, exec_lo, v5
v_add_i32 v4, vcc, v4, v5
v_add_i32 v1, vcc, 0x100, v0
buffer_store_dword v1, v4, s[4:7], 0 idxen
s_endpgm
; program gds_add
s_mov_b32 vcc_hi, 0x470b
s_mov_b32 m0, 0x00100000
v_and_b32 v2, 3, v0
v_lshlrev_b32 v2, 2, v2
ds_add_u32 v2, v0 offset:32 gds
s_endpgm
; program image_load_store
s_mov_b32 vcc_hi, 0x470c
v_mov_b32 v1, 0
image_load v[4:7], v[0:1], s[0:7] dmask:0xf unorm
s_waitcnt vmcnt(0)
image_store v[4:7], v[0:1], s[8:15] dmask:0xf unorm
s_endpgm
; program image_sample_texel_centres (level 0: compute has no derivatives)
s_mov_b32 vcc_hi, 0x470d
v_cvt_f32_u32 v2, v0
v_add_f32 v2, 0.5, v2
v_mov_b32 v3, 0.5
image_sample_lz v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf
s_waitcnt vmcnt(0)
buffer_store_dwordx4 v[4:7], v0, s[12:15], 0 idxen
s_endpgm
; program tbuffer_store_reversed
s_mov_b32 vcc_hi, 0x470e
buffer_load_dwordx4 v[4:7], v0, s[4:7], 0 idxen
s_waitcnt vmcnt(0)
tbuffer_store_format_xyzw v[4:7], v0, s[12:15], 0 format:[BUF_DATA_FORMAT_10_10_10_2] idxen
s_endpgm
; program swizzled_round_trip (stored and loaded back through the swizzled V# with the scalar
; offset s8, then stored plainly through s[12:15])
s_mov_b32 vcc_hi, 0x470f
v_add_i32 v1, vcc, 0x100, v0
buffer_store_dword v1, v0, s[4:7], s8 idxen offset:4
s_waitcnt vmcnt(0)
buffer_load_dword v4, v0, s[4:7], s8 idxen offset:4
s_waitcnt vmcnt(0)
buffer_store_dword v4, v0, s[12:15], 0 idxen
s_endpgm
