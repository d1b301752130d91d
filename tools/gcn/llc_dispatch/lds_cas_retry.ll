; Shared-memory atomics in a group of several waves: every lane adds its input into one of 8
; counters with a compare-and-swap retry loop, another with atomic add; after the barrier lane t < 8
; reports counter t and the sum of the added counts.
@lds = internal addrspace(3) global [16 x i32] undef, align 4

define amdgpu_cs void @main(<4 x i32> inreg %in, <4 x i32> inreg %out, i32 inreg %k, i32 %tid) {
entry:
  %x = call i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32> %in, i32 %tid, i32 0, i32 0, i32 0)
  %init = icmp ult i32 %tid, 16
  br i1 %init, label %zero, label %go
zero:
  %zp = getelementptr [16 x i32], ptr addrspace(3) @lds, i32 0, i32 %tid
  store i32 0, ptr addrspace(3) %zp, align 4
  br label %go
go:
  fence syncscope("workgroup") release
  call void @llvm.amdgcn.s.barrier()
  fence syncscope("workgroup") acquire
  %slot = and i32 %x, 7
  %p = getelementptr [16 x i32], ptr addrspace(3) @lds, i32 0, i32 %slot
  %v0 = load atomic i32, ptr addrspace(3) %p syncscope("workgroup") monotonic, align 4
  br label %retry
retry:
  %old = phi i32 [ %v0, %go ], [ %seen, %retry ]
  %new = add i32 %old, %x
  %pair = cmpxchg ptr addrspace(3) %p, i32 %old, i32 %new syncscope("workgroup") monotonic monotonic
  %seen = extractvalue { i32, i1 } %pair, 0
  %ok = extractvalue { i32, i1 } %pair, 1
  br i1 %ok, label %added, label %retry
added:
  %q = getelementptr [16 x i32], ptr addrspace(3) @lds, i32 0, i32 8
  %n = atomicrmw add ptr addrspace(3) %q, i32 1 syncscope("workgroup") monotonic
  fence syncscope("workgroup") release
  call void @llvm.amdgcn.s.barrier()
  fence syncscope("workgroup") acquire
  %rep = icmp ult i32 %tid, 9
  br i1 %rep, label %report, label %end
report:
  %rp = getelementptr [16 x i32], ptr addrspace(3) @lds, i32 0, i32 %tid
  %r = load i32, ptr addrspace(3) %rp, align 4
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %r, <4 x i32> %out, i32 %tid, i32 0, i32 0, i32 0)
  br label %end
end:
  ret void
}
declare void @llvm.amdgcn.s.barrier()
declare i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32>, i32, i32, i32, i32)
declare void @llvm.amdgcn.struct.buffer.store.i32(i32, <4 x i32>, i32, i32, i32, i32)
