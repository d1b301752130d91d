; Register-indexed access: a 16-element vector kept in registers, written at a uniform index
; (k, from user data) and at a lane-dependent one (t % 16), read at two indices.
define amdgpu_cs void @main(<4 x i32> inreg %in, <4 x i32> inreg %out, i32 inreg %k, i32 %tid) {
entry:
  %o0 = shl i32 %tid, 6
  %o1 = add i32 %o0, 16
  %o2 = add i32 %o0, 32
  %o3 = add i32 %o0, 48
  %q0 = call <4 x i32> @llvm.amdgcn.raw.buffer.load.v4i32(<4 x i32> %in, i32 %o0, i32 0, i32 0)
  %q1 = call <4 x i32> @llvm.amdgcn.raw.buffer.load.v4i32(<4 x i32> %in, i32 %o1, i32 0, i32 0)
  %q2 = call <4 x i32> @llvm.amdgcn.raw.buffer.load.v4i32(<4 x i32> %in, i32 %o2, i32 0, i32 0)
  %q3 = call <4 x i32> @llvm.amdgcn.raw.buffer.load.v4i32(<4 x i32> %in, i32 %o3, i32 0, i32 0)
  %h0 = shufflevector <4 x i32> %q0, <4 x i32> %q1, <8 x i32> <i32 0, i32 1, i32 2, i32 3, i32 4, i32 5, i32 6, i32 7>
  %h1 = shufflevector <4 x i32> %q2, <4 x i32> %q3, <8 x i32> <i32 0, i32 1, i32 2, i32 3, i32 4, i32 5, i32 6, i32 7>
  %v = shufflevector <8 x i32> %h0, <8 x i32> %h1, <16 x i32> <i32 0, i32 1, i32 2, i32 3, i32 4, i32 5, i32 6, i32 7, i32 8, i32 9, i32 10, i32 11, i32 12, i32 13, i32 14, i32 15>
  %ku = and i32 %k, 15
  %v1 = insertelement <16 x i32> %v, i32 %tid, i32 %ku
  %tm = and i32 %tid, 15
  %e = extractelement <16 x i32> %v1, i32 %tm
  %e1 = add i32 %e, 1000
  %tm2 = xor i32 %tm, 5
  %v2 = insertelement <16 x i32> %v1, i32 %e1, i32 %tm2
  %r1i = mul i32 %tid, 7
  %r1 = and i32 %r1i, 15
  %a = extractelement <16 x i32> %v2, i32 %r1
  %k3 = add i32 %k, 3
  %r2 = and i32 %k3, 15
  %b = extractelement <16 x i32> %v2, i32 %r2
  %s = sub i32 %a, %b
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %s, <4 x i32> %out, i32 %tid, i32 0, i32 0, i32 0)
  %t64 = add i32 %tid, 64
  %last = extractelement <16 x i32> %v2, i32 15
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %last, <4 x i32> %out, i32 %t64, i32 0, i32 0, i32 0)
  ret void
}
declare <4 x i32> @llvm.amdgcn.raw.buffer.load.v4i32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.struct.buffer.store.i32(i32, <4 x i32>, i32, i32, i32, i32)
