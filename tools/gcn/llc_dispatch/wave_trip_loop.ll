; Loops whose trip count differs between the waves of the group: one where each lane runs its own
; count (3 + 6 * wave - lane % 8 passes, at least one) and one whose count is the same for the
; lanes of a wave (4 + 5 * wave, from readfirstlane) and differs from wave to wave.
define amdgpu_cs void @main(<4 x i32> inreg %in, <4 x i32> inreg %out, i32 inreg %k, i32 %tid) {
entry:
  %w = lshr i32 %tid, 6
  %x = call i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32> %in, i32 %tid, i32 0, i32 0, i32 0)
  %n0 = mul i32 %w, 6
  %lane = and i32 %tid, 7
  %n1 = add i32 %n0, 3
  %n = sub i32 %n1, %lane
  br label %loop
loop:
  %i = phi i32 [ 0, %entry ], [ %i1, %loop ]
  %acc = phi i32 [ %x, %entry ], [ %acc1, %loop ]
  %m = mul i32 %acc, 31
  %acc1 = add i32 %m, %i
  %i1 = add i32 %i, 1
  %c = icmp slt i32 %i1, %n
  br i1 %c, label %loop, label %mid
mid:
  %o0 = mul i32 %tid, 2
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %acc1, <4 x i32> %out, i32 %o0, i32 0, i32 0, i32 0)
  %wu = call i32 @llvm.amdgcn.readfirstlane(i32 %w)
  %m5 = mul i32 %wu, 5
  %count = add i32 %m5, 4
  br label %uloop
uloop:
  %j = phi i32 [ 0, %mid ], [ %j1, %uloop ]
  %h = phi i32 [ %x, %mid ], [ %h1, %uloop ]
  %hx = xor i32 %h, %j
  %h1 = mul i32 %hx, 16777619
  %j1 = add i32 %j, 1
  %more = icmp ult i32 %j1, %count
  br i1 %more, label %uloop, label %done
done:
  %o1 = add i32 %o0, 1
  call void @llvm.amdgcn.struct.buffer.store.i32(i32 %h1, <4 x i32> %out, i32 %o1, i32 0, i32 0, i32 0)
  ret void
}
declare i32 @llvm.amdgcn.readfirstlane(i32)
declare i32 @llvm.amdgcn.struct.buffer.load.i32(<4 x i32>, i32, i32, i32, i32)
declare void @llvm.amdgcn.struct.buffer.store.i32(i32, <4 x i32>, i32, i32, i32, i32)
