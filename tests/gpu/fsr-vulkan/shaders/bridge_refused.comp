#version 450
// Modules the bridge refuses, one per define (UNBOUND: no bound variable at all).
layout(local_size_x = 1) in;
#if defined(SECOND_SET)
layout(set = 1, binding = 0) buffer Data { uint value[]; } rw_data;
#elif defined(HIGH_BINDING)
layout(binding = 1024) buffer Data { uint value[]; } rw_data;
#elif defined(SHARED_BINDING)
layout(binding = 3) buffer Data { uint value[]; } rw_data;
layout(binding = 3) buffer Other { uint value[]; } r_other;
#endif
shared uint scratch;
void main() {
    scratch = gl_LocalInvocationIndex;
#if defined(SECOND_SET) || defined(HIGH_BINDING)
    rw_data.value[0] = scratch;
#elif defined(SHARED_BINDING)
    rw_data.value[0] = r_other.value[0] + scratch;
#endif
}
