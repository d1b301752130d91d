// The precompiled headers of the GPU library's tests and benchmarks (kq_gpu_test_pch,
// kq_gpu_bench_pch) are built from this unit.
