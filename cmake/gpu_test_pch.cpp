// The precompiled header of the GPU library's tests (kq_gpu_test_pch) is built from this unit.
