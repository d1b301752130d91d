#version 450
// Contrast-adaptive sharpening with noise reduction over the four direct neighbours, on colours
// normalised by the local peak so HDR values keep their ratios. Strengths above 1 extrapolate past
// the sharpened result. LDR writes an 8-bit target.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(set = 0, binding = 0, rgba32f) uniform readonly image2D resolved_img;
#ifdef LDR
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D result_img;
#else
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D result_img;
#endif

layout(push_constant) uniform Params {
    float strength;
};

// The largest negative lobe: keeps the kernel's weights from going past this.
const float kLimit = 0.25 - 1.0 / 16.0;

vec3 Load(ivec2 q) {
    const ivec2 size = imageSize(resolved_img);
    return max(imageLoad(resolved_img, clamp(q, ivec2(0), size - 1)).rgb, vec3(0.0));
}

float Max3(vec3 v) {
    return max(v.r, max(v.g, v.b));
}

// Twice the luma, as the noise detection measures it.
float Luma2(vec3 c) {
    return c.b * 0.5 + (c.r * 0.5 + c.g);
}

void main() {
    const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(p, imageSize(result_img)))) {
        return;
    }
    const float amount = clamp(strength, 0.0, 2.0);
    const vec3 e = Load(p);
    if (amount == 0.0) {
        imageStore(result_img, p, vec4(e, 1.0));
        return;
    }
    const vec3 b0 = Load(p + ivec2(0, -1));
    const vec3 d0 = Load(p + ivec2(-1, 0));
    const vec3 f0 = Load(p + ivec2(1, 0));
    const vec3 h0 = Load(p + ivec2(0, 1));
    const vec3 peak = max(max(max(b0, d0), max(f0, h0)), e);
    const vec3 low = min(min(min(b0, d0), min(f0, h0)), e);
    const float scale = max(1.0, Max3(peak));
    if (all(lessThanEqual(peak - low, vec3(1e-6 * scale)))) {
        imageStore(result_img, p, vec4(e, 1.0));
        return;
    }
    const vec3 b = b0 / scale, d = d0 / scale, c = e / scale, f = f0 / scale, h = h0 / scale;
    const float sharpness = exp2(-2.0 * (1.0 - min(amount, 1.0)));

    // The lobe that keeps the result inside [0, 1] for the ring's minimum and maximum.
    const vec3 mn4 = min(min(b, d), min(f, h));
    const vec3 mx4 = max(max(b, d), max(f, h));
    const vec3 hit_min = min(mn4, c) / max(4.0 * mx4, vec3(1e-8));
    const vec3 hit_max = (1.0 - max(mx4, c)) / min(4.0 * mn4 - 4.0, vec3(-1e-8));
    const vec3 lobe_rgb = max(-hit_min, hit_max);
    float lobe = max(-kLimit, min(Max3(lobe_rgb), 0.0)) * sharpness;

    // Less sharpening where the centre stands out of its ring as noise does.
    const float bl = Luma2(b), dl = Luma2(d), el = Luma2(c), fl = Luma2(f), hl = Luma2(h);
    const float range = max(max(max(bl, dl), max(fl, hl)), el) - min(min(min(bl, dl), min(fl, hl)), el);
    float noise = 0.25 * (bl + dl + fl + hl) - el;
    noise = range > 0.0 ? clamp(abs(noise) / range, 0.0, 1.0) : 0.0;
    lobe *= -0.5 * noise + 1.0;

    const vec3 sharpened = (lobe * (b + d + f + h) + c) / (4.0 * lobe + 1.0);
    imageStore(result_img, p, vec4(clamp(mix(e, sharpened * scale, amount), vec3(0.0), vec3(scale)), 1.0));
}
