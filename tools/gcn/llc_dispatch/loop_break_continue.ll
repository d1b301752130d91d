; A loop with a divergent continue and break: lane t walks in[(t + i) & 127] for i < 32, skips
; multiples of three and stops at the first low byte under 16.
define amdgpu_cs void @main(<4 x i32> inreg %in, <4 x i32> inreg %out, i32 inreg %k, i32 %tid) {
entry:
  br label %head
head:
  %i = phi i32 [ 0, %entry ], [ %i1, %skip ], [ %i1, %body ]
  %sum = phi i32 [ 0, %entry ], [ %sum, %skip ], [ %sum1, %body ]
  %more = icmp ult i32 %i, 32
  br i1 %more, label %step, label %exit
step:
  %ti = add i32 %tid, %i
  %idx = and i32 %ti, 127
  %v = call i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32> %in, i32 %idx, i32 0, i32 0, i32 0)
  %i1 = add i32 %i, 1
  %r = urem i32 %v, 3
  %c = icmp eq i32 %r, 0
  br i1 %c, label %skip, label %test
skip:
  br label %head
test:
  %low = and i32 %v, 255
  %stop = icmp ult i32 %low, 16
  br i1 %stop, label %exit, label %body
body:
  %vx = xor i32 %v, %i1
  %sum1 = add i32 %sum, %vx
  br label %head
exit:
  %fs = phi i32 [ %sum, %head ], [ %sum, %test ]
  %fi = phi i32 [ %i, %head ], [ %i1, %test ]
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %fs, <4 x i32> %out, i32 %tid, i32 0, i32 0, i32 0)
  %t64 = add i32 %tid, 64
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %fi, <4 x i32> %out, i32 %t64, i32 0, i32 0, i32 0)
  ret void
}
declare i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32>, i32, i32, i32, i32)
declare void @llvm.amdgcn.struct.buffer.store.i32(i32, <4 x i32>, i32, i32, i32, i32)
