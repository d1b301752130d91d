; Programs of the tessellation and geometry draws. The tessellation stages read the game's
; tessellation constants through the V# in s[0:3] (dwords: 0 ls_stride, 1 hs_cp_stride,
; 3 hs_output_base); control points are one 16-byte attribute, the position.
; program ls_corner (local: vertex v0 at (-1 or 1 when v0 is 1, -1 or 1 when v0 is 2, 0.5, 1) in
; LDS at v1, which is 0)
s_mov_b32 vcc_hi, 0x1234
v_mov_b32 v2, -1.0
v_mov_b32 v3, 1.0
v_cmp_eq_u32 vcc, 1, v0
v_cndmask_b32 v4, v2, v3, vcc
v_cmp_eq_u32 vcc, 2, v0
v_cndmask_b32 v5, v2, v3, vcc
v_mov_b32 v6, 0.5
ds_write_b32 v1, v4
ds_write_b32 v1, v5 offset:4
ds_write_b32 v1, v6 offset:8
ds_write_b32 v1, v3 offset:12
s_endpgm
; program hs_copy_points (hull: copies its input control point to its output control point and
; stores the triangle factors 1, 1, 1 and 1 at the factor buffer base in s4)
s_mov_b32 vcc_hi, 0x1234
s_buffer_load_dword s5, s[0:3], 0x0
s_buffer_load_dword s6, s[0:3], 0x1
s_buffer_load_dword s7, s[0:3], 0x3
s_waitcnt lgkmcnt(0)
v_bfe_u32 v2, v1, 8, 5
v_mul_lo_u32 v3, v2, s5
ds_read_b32 v4, v3
ds_read_b32 v5, v3 offset:4
ds_read_b32 v6, v3 offset:8
ds_read_b32 v7, v3 offset:12
v_mul_lo_u32 v8, v2, s6
v_add_i32 v8, vcc, s7, v8
s_waitcnt lgkmcnt(0)
ds_write_b32 v8, v4
ds_write_b32 v8, v5 offset:4
ds_write_b32 v8, v6 offset:8
ds_write_b32 v8, v7 offset:12
v_mov_b32 v9, 1.0
buffer_store_dword v9, off, s[0:3], s4
buffer_store_dword v9, off, s[0:3], s4 offset:4
buffer_store_dword v9, off, s[0:3], s4 offset:8
buffer_store_dword v9, off, s[0:3], s4 offset:12
s_endpgm
; program ds_barycentric (domain: u * P0 + v * P1 + (1 - u - v) * P2 of the output control
; points, z 0.5, w 1)
s_mov_b32 vcc_hi, 0x1234
s_buffer_load_dword s4, s[0:3], 0x1
s_buffer_load_dword s5, s[0:3], 0x3
s_waitcnt lgkmcnt(0)
v_mov_b32 v10, s5
v_add_i32 v11, vcc, s4, v10
v_add_i32 v12, vcc, s4, v11
ds_read_b32 v13, v10
ds_read_b32 v14, v10 offset:4
ds_read_b32 v15, v11
ds_read_b32 v16, v11 offset:4
ds_read_b32 v17, v12
ds_read_b32 v18, v12 offset:4
s_waitcnt lgkmcnt(0)
v_sub_f32 v19, 1.0, v0
v_sub_f32 v19, v19, v1
v_mul_f32 v20, v0, v13
v_mac_f32 v20, v1, v15
v_mac_f32 v20, v19, v17
v_mul_f32 v21, v0, v14
v_mac_f32 v21, v1, v16
v_mac_f32 v21, v19, v18
v_mov_b32 v22, 0.5
v_mov_b32 v23, 1.0
exp pos0 v20, v21, v22, v23 done
s_endpgm
; program es_point (export: vertex v0 at (-0.5, -0.5), or (0.5, 0.5) when v0 is 1, with Param0.x
; v0 + 1, into the ES-GS ring)
s_mov_b32 vcc_hi, 0x1234
v_mov_b32 v1, -0.5
v_mov_b32 v2, 0.5
v_cmp_eq_u32 vcc, 1, v0
v_cndmask_b32 v3, v1, v2, vcc
v_mov_b32 v5, 1.0
v_cvt_f32_u32 v6, v0
v_add_f32 v6, 1.0, v6
buffer_store_dword v3, off, s[0:3], 0 glc slc
buffer_store_dword v3, off, s[0:3], 0 offset:4 glc slc
buffer_store_dword v2, off, s[0:3], 0 offset:8 glc slc
buffer_store_dword v5, off, s[0:3], 0 offset:12 glc slc
buffer_store_dword v6, off, s[0:3], 0 offset:16 glc slc
s_endpgm
; program gs_point_triangle (geometry: a triangle (x - 0.5, y - 0.5), (x + 0.5, y - 0.5),
; (x - 0.5, y + 0.5) around each point, carrying its Param0.x; three output vertices of five
; dwords in the GS-VS ring, dword d of vertex i at 4 * (3d + i))
s_mov_b32 vcc_hi, 0x1234
s_movk_i32 s8, 0x100
s_movk_i32 s9, 0x400
buffer_load_dword v3, v0, s[0:3], 0 offen glc slc
buffer_load_dword v4, v0, s[0:3], s8 offen glc slc
buffer_load_dword v5, v0, s[0:3], s9 offen glc slc
s_waitcnt vmcnt(0)
v_mov_b32 v6, 0.5
v_mov_b32 v7, 1.0
v_add_f32 v10, -0.5, v3
v_add_f32 v11, 0.5, v3
v_add_f32 v12, -0.5, v4
v_add_f32 v13, 0.5, v4
buffer_store_dword v10, off, s[4:7], 0 glc slc
buffer_store_dword v12, off, s[4:7], 0 offset:12 glc slc
buffer_store_dword v6, off, s[4:7], 0 offset:24 glc slc
buffer_store_dword v7, off, s[4:7], 0 offset:36 glc slc
buffer_store_dword v5, off, s[4:7], 0 offset:48 glc slc
s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
buffer_store_dword v11, off, s[4:7], 0 offset:4 glc slc
buffer_store_dword v12, off, s[4:7], 0 offset:16 glc slc
buffer_store_dword v6, off, s[4:7], 0 offset:28 glc slc
buffer_store_dword v7, off, s[4:7], 0 offset:40 glc slc
buffer_store_dword v5, off, s[4:7], 0 offset:52 glc slc
s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
buffer_store_dword v10, off, s[4:7], 0 offset:8 glc slc
buffer_store_dword v13, off, s[4:7], 0 offset:20 glc slc
buffer_store_dword v6, off, s[4:7], 0 offset:32 glc slc
buffer_store_dword v7, off, s[4:7], 0 offset:44 glc slc
buffer_store_dword v5, off, s[4:7], 0 offset:56 glc slc
s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)
s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)
s_endpgm
; program vs_copy_three (the geometry program's copy shader: the position from GS-VS ring
; offsets 0, 192, 384 and 576, Param0.x from 768)
s_mov_b32 vcc_hi, 0x1234
buffer_load_dword v1, v0, s[0:3], 0 offen glc slc
buffer_load_dword v2, v0, s[0:3], 0 offen offset:192 glc slc
buffer_load_dword v3, v0, s[0:3], 0 offen offset:384 glc slc
buffer_load_dword v4, v0, s[0:3], 0 offen offset:576 glc slc
buffer_load_dword v5, v0, s[0:3], 0 offen offset:768 glc slc
s_waitcnt vmcnt(0)
exp pos0 v1, v2, v3, v4 done
exp param0 v5, off, off, off
s_endpgm
