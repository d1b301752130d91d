; A bitonic sort of 256 keys with a value each (in[t] and in[t] ^ t) in shared memory by a group of
; 256: for k = 2 .. 256 and j = k/2 .. 1, thread t with partner p = t ^ j > t orders pairs t and p
; by key, ascending where t & k is 0, descending elsewhere; a barrier starts each of the 36 passes
; (both loops unrolled by opt-15 -O2 as their metadata asks, then compiled by llc-15: about 1,100
; instructions). Thread t writes key t to out[t] and its value to out[256 + t].
@keys = internal addrspace(3) global [256 x i32] undef, align 4
@vals = internal addrspace(3) global [256 x i32] undef, align 4

define amdgpu_cs void @main(<4 x i32> inreg %in, <4 x i32> inreg %out, i32 inreg %kk, i32 %tid) {
entry:
  %x = call i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32> %in, i32 %tid, i32 0, i32 0, i32 0)
  %p0 = getelementptr [256 x i32], ptr addrspace(3) @keys, i32 0, i32 %tid
  store i32 %x, ptr addrspace(3) %p0, align 4
  %v0p = getelementptr [256 x i32], ptr addrspace(3) @vals, i32 0, i32 %tid
  %xv = xor i32 %x, %tid
  store i32 %xv, ptr addrspace(3) %v0p, align 4
  br label %kloop
kloop:
  %k = phi i32 [ 2, %entry ], [ %k2, %knext ]
  %j0 = lshr i32 %k, 1
  br label %jloop
jloop:
  %j = phi i32 [ %j0, %kloop ], [ %j2, %jnext ]
  fence syncscope("workgroup") release
  call void @llvm.amdgcn.s.barrier()
  fence syncscope("workgroup") acquire
  %p = xor i32 %tid, %j
  %up = icmp ugt i32 %p, %tid
  br i1 %up, label %pair, label %jnext
pair:
  %pa = getelementptr [256 x i32], ptr addrspace(3) @keys, i32 0, i32 %tid
  %pb = getelementptr [256 x i32], ptr addrspace(3) @keys, i32 0, i32 %p
  %a = load i32, ptr addrspace(3) %pa, align 4
  %b = load i32, ptr addrspace(3) %pb, align 4
  %tk = and i32 %tid, %k
  %asc = icmp eq i32 %tk, 0
  %gt = icmp ugt i32 %a, %b
  %lt = icmp ult i32 %a, %b
  %swap = select i1 %asc, i1 %gt, i1 %lt
  br i1 %swap, label %doswap, label %jnext
doswap:
  store i32 %b, ptr addrspace(3) %pa, align 4
  store i32 %a, ptr addrspace(3) %pb, align 4
  %va = getelementptr [256 x i32], ptr addrspace(3) @vals, i32 0, i32 %tid
  %vb = getelementptr [256 x i32], ptr addrspace(3) @vals, i32 0, i32 %p
  %av = load i32, ptr addrspace(3) %va, align 4
  %bv = load i32, ptr addrspace(3) %vb, align 4
  store i32 %bv, ptr addrspace(3) %va, align 4
  store i32 %av, ptr addrspace(3) %vb, align 4
  br label %jnext
jnext:
  %j2 = lshr i32 %j, 1
  %jmore = icmp ne i32 %j2, 0
  br i1 %jmore, label %jloop, label %knext, !llvm.loop !0
knext:
  %k2 = shl i32 %k, 1
  %kmore = icmp ule i32 %k2, 256
  br i1 %kmore, label %kloop, label %done, !llvm.loop !1
done:
  fence syncscope("workgroup") release
  call void @llvm.amdgcn.s.barrier()
  fence syncscope("workgroup") acquire
  %r = load i32, ptr addrspace(3) %p0, align 4
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %r, <4 x i32> %out, i32 %tid, i32 0, i32 0, i32 0)
  %rvp = getelementptr [256 x i32], ptr addrspace(3) @vals, i32 0, i32 %tid
  %rv = load i32, ptr addrspace(3) %rvp, align 4
  %t2 = add i32 %tid, 256
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %rv, <4 x i32> %out, i32 %t2, i32 0, i32 0, i32 0)
  ret void
}
declare void @llvm.amdgcn.s.barrier()
declare i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32>, i32, i32, i32, i32)
declare void @llvm.amdgcn.struct.buffer.store.i32(i32, <4 x i32>, i32, i32, i32, i32)
!0 = distinct !{!0, !2}
!1 = distinct !{!1, !2}
!2 = !{!"llvm.loop.unroll.full"}
