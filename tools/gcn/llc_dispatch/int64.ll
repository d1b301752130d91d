; 64-bit integers: x and y from pairs of input words; products, variable shifts, an unsigned
; compare and a signed one; the two halves of each result stored.
define amdgpu_cs void @main(<4 x i32> inreg %in, <4 x i32> inreg %out, i32 inreg %k, i32 %tid) {
entry:
  %i0 = shl i32 %tid, 1
  %i1 = or i32 %i0, 1
  %lo = call i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32> %in, i32 %i0, i32 0, i32 0, i32 0)
  %hi = call i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32> %in, i32 %i1, i32 0, i32 0, i32 0)
  %i2 = add i32 %i0, 128
  %ylo = call i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32> %in, i32 %i2, i32 0, i32 0, i32 0)
  %xl = zext i32 %lo to i64
  %xh = zext i32 %hi to i64
  %xh32 = shl i64 %xh, 32
  %x = or i64 %xh32, %xl
  %y0 = zext i32 %ylo to i64
  %y = mul i64 %y0, 2654435761
  %p = mul i64 %x, %y
  %sh = and i32 %lo, 63
  %sh64 = zext i32 %sh to i64
  %l = shl i64 %x, %sh64
  %r = lshr i64 %y, %sh64
  %a = ashr i64 %x, 17
  %t = add i64 %p, %l
  %t2 = xor i64 %t, %r
  %t3 = sub i64 %t2, %a
  %ult = icmp ult i64 %x, %y
  %slt = icmp slt i64 %x, %y
  %s1 = select i1 %ult, i64 %t3, i64 %p
  %s2 = select i1 %slt, i64 1, i64 2
  %res = add i64 %s1, %s2
  %rl = trunc i64 %res to i32
  %rh64 = lshr i64 %res, 32
  %rh = trunc i64 %rh64 to i32
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %rl, <4 x i32> %out, i32 %i0, i32 0, i32 0, i32 0)
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %rh, <4 x i32> %out, i32 %i1, i32 0, i32 0, i32 0)
  ret void
}
declare i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32>, i32, i32, i32, i32)
declare void @llvm.amdgcn.struct.buffer.store.i32(i32, <4 x i32>, i32, i32, i32, i32)
