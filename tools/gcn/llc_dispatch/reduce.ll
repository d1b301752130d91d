; The textbook shared-memory tree reduction over a workgroup of 128:
;   lds[t] = in[t]; barrier; for (s = 64; s > 0; s >>= 1) { if (t < s) lds[t] += lds[t + s]; barrier; }
;   out[t] = lds[t]
@lds = internal addrspace(3) global [128 x i32] undef, align 4

define amdgpu_cs void @main(<4 x i32> inreg %in, <4 x i32> inreg %out, i32 inreg %k, i32 %tid) #0 {
entry:
  %x = call i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32> %in, i32 %tid, i32 0, i32 0, i32 0)
  %p = getelementptr [128 x i32], ptr addrspace(3) @lds, i32 0, i32 %tid
  store i32 %x, ptr addrspace(3) %p, align 4
  fence syncscope("workgroup") release
  call void @llvm.amdgcn.s.barrier()
  fence syncscope("workgroup") acquire
  br label %loop
loop:
  %s = phi i32 [ 64, %entry ], [ %s1, %latch ]
  %active = icmp ult i32 %tid, %s
  br i1 %active, label %add, label %latch
add:
  %ts = add i32 %tid, %s
  %q = getelementptr [128 x i32], ptr addrspace(3) @lds, i32 0, i32 %ts
  %a = load i32, ptr addrspace(3) %p, align 4
  %b = load i32, ptr addrspace(3) %q, align 4
  %sum = add i32 %a, %b
  store i32 %sum, ptr addrspace(3) %p, align 4
  br label %latch
latch:
  fence syncscope("workgroup") release
  call void @llvm.amdgcn.s.barrier()
  fence syncscope("workgroup") acquire
  %s1 = lshr i32 %s, 1
  %again = icmp ne i32 %s1, 0
  br i1 %again, label %loop, label %done
done:
  %r = load i32, ptr addrspace(3) %p, align 4
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %r, <4 x i32> %out, i32 %tid, i32 0, i32 0, i32 0)
  ret void
}
declare void @llvm.amdgcn.s.barrier()
declare i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32>, i32, i32, i32, i32)
declare void @llvm.amdgcn.struct.buffer.store.i32(i32, <4 x i32>, i32, i32, i32, i32)
attributes #0 = { "amdgpu-flat-work-group-size"="128,128" }
