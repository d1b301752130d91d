; An if inside an if that both end at one join: EXEC narrowed twice (s_and_saveexec_b64, then
; s_and_b64 exec), each narrowing followed by s_cbranch_execz to the join when the wave has no lane
; left. Wave 0 never enters; in the other waves a lane enters when bit (wave & 1) of its input is
; set and stores out[t], and stores out[256 + t] too when bit 1 is set.
define amdgpu_cs void @main(<4 x i32> inreg %in, <4 x i32> inreg %out, i32 inreg %k, i32 %tid) {
entry:
  %x = call i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32> %in, i32 %tid, i32 0, i32 0, i32 0)
  %w = lshr i32 %tid, 6
  %sel = and i32 %w, 1
  %bit = lshr i32 %x, %sel
  %b0 = and i32 %bit, 1
  %c0 = icmp ne i32 %b0, 0
  %later = icmp uge i32 %tid, 64
  %enter = and i1 %c0, %later
  br i1 %enter, label %outer, label %join
outer:
  %a = mul i32 %x, 2654435761
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %a, <4 x i32> %out, i32 %tid, i32 0, i32 0, i32 0)
  %b1 = and i32 %x, 2
  %c1 = icmp ne i32 %b1, 0
  br i1 %c1, label %inner, label %join
inner:
  %b = xor i32 %a, %k
  %t = add i32 %tid, 256
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %b, <4 x i32> %out, i32 %t, i32 0, i32 0, i32 0)
  br label %join
join:
  ret void
}
declare i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32>, i32, i32, i32, i32)
declare void @llvm.amdgcn.struct.buffer.store.i32(i32, <4 x i32>, i32, i32, i32, i32)
