#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Writes the reconstructed picture into the game's scene colour, keeping the game's alpha; mode 1
// shows the reactive mask over it, mode 2 the motion vectors.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba16f) uniform readonly image2D upscaled;
layout(set = 0, binding = 1, rgba16f) uniform image2D scene;
layout(set = 0, binding = 2, r8) uniform readonly image2D reactive;
layout(set = 0, binding = 3) uniform texture2D motion;
layout(set = 0, binding = 4) uniform texture2D objects;

layout(push_constant) uniform Params {
    uint mode;
};

ivec2 Scaled(ivec2 p, ivec2 from, ivec2 to) {
    return clamp(ivec2(vec2(p) * vec2(to) / vec2(from)), ivec2(0), to - 1);
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    const ivec2 size = imageSize(scene);
    if (any(greaterThanEqual(p, size))) {
        return;
    }
    vec3 color = imageLoad(upscaled, p).rgb;
    const float alpha = imageLoad(scene, p).a;
    if (mode == 1u) {
        const ivec2 mask_size = imageSize(reactive);
        const float mask = imageLoad(reactive, Scaled(p, size, mask_size)).r;
        color = mix(color * 0.25, vec3(4.0, 0.0, 0.0), mask);
    } else if (mode == 2u) {
        const ivec2 motion_size = textureSize(motion, 0);
        const ivec2 m = Scaled(p, size, motion_size);
        const vec2 mv = texelFetch(motion, m, 0).xy;
        const float luma = dot(clamp(color, 0.0, 1.0), vec3(0.3, 0.6, 0.1));
        color = vec3(luma * 0.3) + vec3(clamp(abs(mv) / 8.0, 0.0, 1.0), 0.0);
        if (textureSize(objects, 0) == motion_size && texelFetch(objects, m, 0).z > 0.99) {
            color.b += 0.6;
        }
    }
    imageStore(scene, p, vec4(color, alpha));
}
