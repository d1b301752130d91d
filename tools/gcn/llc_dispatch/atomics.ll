; Atomics: buffer adds into out[t & 7], shared-memory add, max and or, and a ticket counter whose
; returned values give each lane its own slot (out[16 + ticket] = 1).
@lds = internal addrspace(3) global [4 x i32] undef, align 4

define amdgpu_cs void @main(<4 x i32> inreg %in, <4 x i32> inreg %out, i32 inreg %k, i32 %tid) {
entry:
  %x = call i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32> %in, i32 %tid, i32 0, i32 0, i32 0)
  %first = icmp eq i32 %tid, 0
  br i1 %first, label %init, label %go
init:
  store i32 0, ptr addrspace(3) @lds, align 4
  store i32 0, ptr addrspace(3) getelementptr ([4 x i32], ptr addrspace(3) @lds, i32 0, i32 1), align 4
  store i32 0, ptr addrspace(3) getelementptr ([4 x i32], ptr addrspace(3) @lds, i32 0, i32 2), align 4
  store i32 0, ptr addrspace(3) getelementptr ([4 x i32], ptr addrspace(3) @lds, i32 0, i32 3), align 4
  br label %go
go:
  fence syncscope("workgroup") release
  call void @llvm.amdgcn.s.barrier()
  fence syncscope("workgroup") acquire
  %slot = and i32 %tid, 7
  %old = call i32 @llvm.amdgcn.struct.buffer.atomic.add.i32(i32 %x, <4 x i32> %out, i32 %slot, i32 0, i32 0, i32 0)
  %xs = lshr i32 %x, 8
  %a0 = atomicrmw add ptr addrspace(3) @lds, i32 %xs syncscope("workgroup") monotonic
  %a1 = atomicrmw umax ptr addrspace(3) getelementptr ([4 x i32], ptr addrspace(3) @lds, i32 0, i32 1), i32 %x syncscope("workgroup") monotonic
  %a2 = atomicrmw or ptr addrspace(3) getelementptr ([4 x i32], ptr addrspace(3) @lds, i32 0, i32 2), i32 %x syncscope("workgroup") monotonic
  %ticket = atomicrmw add ptr addrspace(3) getelementptr ([4 x i32], ptr addrspace(3) @lds, i32 0, i32 3), i32 1 syncscope("workgroup") monotonic
  %at = add i32 %ticket, 16
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 1, <4 x i32> %out, i32 %at, i32 0, i32 0, i32 0)
  fence syncscope("workgroup") release
  call void @llvm.amdgcn.s.barrier()
  fence syncscope("workgroup") acquire
  br i1 %first, label %report, label %end
report:
  %s0 = load i32, ptr addrspace(3) @lds, align 4
  %s1 = load i32, ptr addrspace(3) getelementptr ([4 x i32], ptr addrspace(3) @lds, i32 0, i32 1), align 4
  %s2 = load i32, ptr addrspace(3) getelementptr ([4 x i32], ptr addrspace(3) @lds, i32 0, i32 2), align 4
  %s3 = load i32, ptr addrspace(3) getelementptr ([4 x i32], ptr addrspace(3) @lds, i32 0, i32 3), align 4
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %s0, <4 x i32> %out, i32 8, i32 0, i32 0, i32 0)
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %s1, <4 x i32> %out, i32 9, i32 0, i32 0, i32 0)
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %s2, <4 x i32> %out, i32 10, i32 0, i32 0, i32 0)
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %s3, <4 x i32> %out, i32 11, i32 0, i32 0, i32 0)
  br label %end
end:
  ret void
}
declare void @llvm.amdgcn.s.barrier()
declare i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32>, i32, i32, i32, i32)
declare void @llvm.amdgcn.struct.buffer.store.i32(i32, <4 x i32>, i32, i32, i32, i32)
declare i32 @llvm.amdgcn.struct.buffer.atomic.add.i32(i32, <4 x i32>, i32, i32, i32, i32)
