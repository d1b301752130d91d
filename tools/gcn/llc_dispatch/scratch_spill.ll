; At -O0 llc keeps every value in memory between blocks: each lane spills to swizzled scratch
; through a descriptor it builds by adding the wave's scratch offset to a base it loads, and
; reloads; it writes out[t] = in[t] * 3 + t.
define amdgpu_cs void @main(<4 x i32> inreg %in, <4 x i32> inreg %out, i32 inreg %k, i32 %tid) {
entry:
  %x = call i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32> %in, i32 %tid, i32 0, i32 0, i32 0)
  br label %loop
loop:
  %i = phi i32 [ 0, %entry ], [ %i1, %loop ]
  %acc = phi i32 [ %tid, %entry ], [ %acc1, %loop ]
  %acc1 = add i32 %acc, %x
  %i1 = add i32 %i, 1
  %more = icmp ult i32 %i1, 3
  br i1 %more, label %loop, label %done
done:
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %acc1, <4 x i32> %out, i32 %tid, i32 0, i32 0, i32 0)
  ret void
}
declare i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32>, i32, i32, i32, i32)
declare void @llvm.amdgcn.struct.buffer.store.i32(i32, <4 x i32>, i32, i32, i32, i32)
