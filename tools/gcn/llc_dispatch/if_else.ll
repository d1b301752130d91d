; Nested divergence: each lane stores from one of four leaves chosen by bits of its input word.
define amdgpu_cs void @main(<4 x i32> inreg %in, <4 x i32> inreg %out, i32 inreg %k, i32 %tid) {
entry:
  %x = call i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32> %in, i32 %tid, i32 0, i32 0, i32 0)
  %odd = and i32 %x, 1
  %c0 = icmp ne i32 %odd, 0
  br i1 %c0, label %then, label %else
then:
  %m = mul i32 %x, 3
  %a = add i32 %m, 1
  %b1 = and i32 %x, 2
  %c1 = icmp ne i32 %b1, 0
  br i1 %c1, label %then.then, label %then.else
then.then:
  %a7 = add i32 %a, 7
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %a7, <4 x i32> %out, i32 %tid, i32 0, i32 0, i32 0)
  br label %end
then.else:
  %a5 = sub i32 %a, 5
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %a5, <4 x i32> %out, i32 %tid, i32 0, i32 0, i32 0)
  br label %end
else:
  %h = lshr i32 %x, 1
  %b2 = and i32 %x, 4
  %c2 = icmp ne i32 %b2, 0
  br i1 %c2, label %else.then, label %else.else
else.then:
  %hx = xor i32 %h, 85
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %hx, <4 x i32> %out, i32 %tid, i32 0, i32 0, i32 0)
  br label %end
else.else:
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %h, <4 x i32> %out, i32 %tid, i32 0, i32 0, i32 0)
  br label %end
end:
  %t64 = add i32 %tid, 64
  %n = add i32 %x, %k
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %n, <4 x i32> %out, i32 %t64, i32 0, i32 0, i32 0)
  ret void
}
declare i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32>, i32, i32, i32, i32)
declare void @llvm.amdgcn.struct.buffer.store.i32(i32, <4 x i32>, i32, i32, i32, i32)
