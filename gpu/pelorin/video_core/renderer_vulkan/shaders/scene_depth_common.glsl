// The source texel a nearest-filtered blit selects for this pixel: floor((x + 0.5) * src / dst),
// kept inside the source.
layout(location = 0) in vec2 uv;
layout(set = 0, binding = 0) uniform texture2D src_depth;

ivec2 SourceCoord() {
    const ivec2 size = textureSize(src_depth, 0);
    return min(ivec2(uv * vec2(size)), size - 1);
}
