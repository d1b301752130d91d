#version 450
// Reactive mask for FSR 3.1: how much the final scene colour differs from the opaque snapshot taken
// before the first blended draw, relative to the brighter of the two.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba16f) uniform readonly image2D opaque;
layout(set = 0, binding = 1, rgba16f) uniform readonly image2D scene;
layout(set = 0, binding = 2) uniform writeonly image2D reactive;

layout(push_constant) uniform Params {
    float scale;
    float max_value;
    float threshold;
};

float MaxOf(vec3 v) {
    return max(v.r, max(v.g, v.b));
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(scene)))) {
        return;
    }
    const vec3 before = max(imageLoad(opaque, p).rgb, vec3(0.0));
    const vec3 after = max(imageLoad(scene, p).rgb, vec3(0.0));
    const float change = MaxOf(abs(after - before)) / max(max(MaxOf(before), MaxOf(after)), 0.001);
    const float value = change * scale;
    imageStore(reactive, p, vec4(value < threshold ? 0.0 : min(value, max_value)));
}
