; Lane reads of the 64-lane wave, in every wave of the group: readfirstlane and readlane of the
; whole wave, a ballot with its masked bit count, and under a narrowed mask readfirstlane (the
; first active lane), the active lanes' count and the first one.
define amdgpu_cs void @main(<4 x i32> inreg %in, <4 x i32> inreg %out, i32 inreg %k, i32 %tid) {
entry:
  %x = call i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32> %in, i32 %tid, i32 0, i32 0, i32 0)
  %first = call i32 @llvm.amdgcn.readfirstlane(i32 %x)
  %named = call i32 @llvm.amdgcn.readlane(i32 %x, i32 37)
  %bit = and i32 %x, 1
  %odd = icmp ne i32 %bit, 0
  %mask = call i64 @llvm.amdgcn.ballot.i64(i1 %odd)
  %lo = trunc i64 %mask to i32
  %hs = lshr i64 %mask, 32
  %hi = trunc i64 %hs to i32
  %below0 = call i32 @llvm.amdgcn.mbcnt.lo(i32 %lo, i32 0)
  %below = call i32 @llvm.amdgcn.mbcnt.hi(i32 %hi, i32 %below0)
  %o0 = mul i32 %tid, 4
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %first, <4 x i32> %out, i32 %o0, i32 0, i32 0, i32 0)
  %o1 = add i32 %o0, 1
  %nb = xor i32 %named, %below
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %nb, <4 x i32> %out, i32 %o1, i32 0, i32 0, i32 0)
  %o2 = add i32 %o0, 2
  %t2 = and i32 %x, 6
  %narrow = icmp eq i32 %t2, 6
  br i1 %narrow, label %inside, label %join
inside:
  %xt = xor i32 %x, %tid
  %f2 = call i32 @llvm.amdgcn.readfirstlane(i32 %xt)
  %active = call i64 @llvm.amdgcn.ballot.i64(i1 true)
  %count64 = call i64 @llvm.ctpop.i64(i64 %active)
  %count = trunc i64 %count64 to i32
  %lsb64 = call i64 @llvm.cttz.i64(i64 %active, i1 true)
  %lsb = trunc i64 %lsb64 to i32
  %c8 = shl i32 %count, 8
  %cl = or i32 %c8, %lsb
  %v2 = xor i32 %f2, %cl
  br label %join
join:
  %r2 = phi i32 [ %v2, %inside ], [ %lo, %entry ]
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %r2, <4 x i32> %out, i32 %o2, i32 0, i32 0, i32 0)
  %o3 = add i32 %o0, 3
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %hi, <4 x i32> %out, i32 %o3, i32 0, i32 0, i32 0)
  ret void
}
declare i32 @llvm.amdgcn.readfirstlane(i32)
declare i32 @llvm.amdgcn.readlane(i32, i32)
declare i64 @llvm.amdgcn.ballot.i64(i1)
declare i32 @llvm.amdgcn.mbcnt.lo(i32, i32)
declare i32 @llvm.amdgcn.mbcnt.hi(i32, i32)
declare i64 @llvm.ctpop.i64(i64)
declare i64 @llvm.cttz.i64(i64, i1)
declare i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32>, i32, i32, i32, i32)
declare void @llvm.amdgcn.struct.buffer.store.i32(i32, <4 x i32>, i32, i32, i32, i32)
