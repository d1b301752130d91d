; An inclusive scan over a workgroup of 128 (Hillis-Steele), barriers around each step:
;   lds[t] = in[t]; for (d = 1; d < 128; d <<= 1) { v = t >= d ? lds[t - d] : 0; barrier; lds[t] += v; barrier; }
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
  %d = phi i32 [ 1, %entry ], [ %d1, %join ]
  %has = icmp uge i32 %tid, %d
  br i1 %has, label %read, label %join
read:
  %td = sub i32 %tid, %d
  %q = getelementptr [128 x i32], ptr addrspace(3) @lds, i32 0, i32 %td
  %w = load volatile i32, ptr addrspace(3) %q, align 4
  br label %join
join:
  %v = phi i32 [ 0, %loop ], [ %w, %read ]
  fence syncscope("workgroup") release
  call void @llvm.amdgcn.s.barrier()
  fence syncscope("workgroup") acquire
  %old = load i32, ptr addrspace(3) %p, align 4
  %new = add i32 %old, %v
  store i32 %new, ptr addrspace(3) %p, align 4
  fence syncscope("workgroup") release
  call void @llvm.amdgcn.s.barrier()
  fence syncscope("workgroup") acquire
  %d1 = shl i32 %d, 1
  %again = icmp ult i32 %d1, 128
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
