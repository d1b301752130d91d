// Scene g of the scene guest program: a game's frame for the temporal upscaler at 1920x1080, what
// it draws and where, shared by the guest and the tests that check its frames (C and C++). Every
// position is in device coordinates (x and y in [-1, 1], y down), each a float computed here the
// same way on both sides.
#pragma once

#define SCENE_G_WIDTH 1920
#define SCENE_G_HEIGHT 1080
// Frames drawn and flipped; the last is dumped (the guest creates the dump triggers before its
// flip), then it is flipped once more.
#define SCENE_G_FRAMES 8
// Projection (the camera block's): device x = P0 x / z, device y = P1 y / z, depth = A + B / z
// (near 1, far 1000); P1 / P0 is the frame's ratio, so pixels are square.
#define SCENE_G_P0 1.0f
#define SCENE_G_P1 (16.0f / 9.0f)
#define SCENE_G_A (1000.0f / 999.0f)
#define SCENE_G_B (-1000.0f / 999.0f)
// View distances of the textured background and of the moving object.
#define SCENE_G_ZB 10.0f
#define SCENE_G_ZO 5.0f
// The camera pans along world x by this much each frame: the background moves 12.48 pixels a
// frame, the object by parallax twice that.
#define SCENE_G_STEP 0.13f
// The background: a grid of 2x2 quads from device x -1.5 to 1.5 and y -1 to 1 at frame 0, drawn
// with the 256x256 texture wrapping at u = (x + 1.5) * U_SCALE, v = (y + 1) * V_SCALE: texels of
// 1.875 pixels at 1920x1080.
#define SCENE_G_U_SCALE 2.0f
#define SCENE_G_V_SCALE 1.125f
#define SCENE_G_TEX_SIZE 256
// The object: a cross of two quads (bars a third as thick as they are long) with half extents HX
// and HY around its centre, the 64x64 texture of scene b over its bounding box. Its centre moves
// by (VX, VY) a frame on its own, and by parallax as the camera pans.
#define SCENE_G_OBJECT_X0 0.3f
#define SCENE_G_OBJECT_Y0 (-0.1f)
#define SCENE_G_OBJECT_VX (-0.016f)
#define SCENE_G_OBJECT_VY 0.0107f
#define SCENE_G_OBJECT_HX 0.15f
#define SCENE_G_OBJECT_HY 0.25f
// The UI: two rectangles of one colour each, drawn by a UI vertex program into the 8-bit target
// after the scene; their edges lie on whole pixels at 1920x1080 and at 2560x1440.
#define SCENE_G_UI_RECTS 2

// Device x that the camera adds to a surface at view distance `z` at `frame`.
static inline float scene_g_parallax(int frame, float z) {
    return -SCENE_G_P0 * ((float)frame * SCENE_G_STEP) / z;
}

// The camera's world x at `frame`.
static inline float scene_g_camera_x(int frame) {
    return (float)frame * SCENE_G_STEP;
}

// The object's centre at `frame`, without the parallax (which the vertex program adds).
static inline float scene_g_object_x(int frame) {
    return SCENE_G_OBJECT_X0 + (float)frame * SCENE_G_OBJECT_VX;
}
static inline float scene_g_object_y(int frame) {
    return SCENE_G_OBJECT_Y0 + (float)frame * SCENE_G_OBJECT_VY;
}

// Vertices of each draw (triangle lists, four floats a position and a texture coordinate or colour).
#define SCENE_G_BACKGROUND_VERTICES 24
#define SCENE_G_OBJECT_VERTICES 12
#define SCENE_G_UI_VERTICES (6 * SCENE_G_UI_RECTS)

// Two triangles over the rectangle x0..x1 by y0..y1 at depth z into `position` (24 floats), and
// the attribute of each corner, bilinear between `a00` (x0, y0) and `a11` (x1, y1), into `attribute`.
static inline void scene_g_quad(float* position, float* attribute, float x0, float y0, float x1, float y1, float z,
                                const float* a00, const float* a11) {
    static const int corners[6][2] = {{0, 0}, {1, 0}, {0, 1}, {0, 1}, {1, 0}, {1, 1}};
    for (int i = 0; i < 6; ++i) {
        const int cx = corners[i][0], cy = corners[i][1];
        position[i * 4 + 0] = cx ? x1 : x0;
        position[i * 4 + 1] = cy ? y1 : y0;
        position[i * 4 + 2] = z;
        position[i * 4 + 3] = 1.0f;
        attribute[i * 4 + 0] = cx ? a11[0] : a00[0];
        attribute[i * 4 + 1] = cy ? a11[1] : a00[1];
        attribute[i * 4 + 2] = a00[2];
        attribute[i * 4 + 3] = a00[3];
    }
}

static inline float scene_g_depth(float z) {
    return SCENE_G_A + SCENE_G_B / z;
}

// The background grid at frame 0 (the vertex program adds the parallax).
static inline void scene_g_background(float* position, float* uv) {
    const float z = scene_g_depth(SCENE_G_ZB);
    for (int q = 0; q < 4; ++q) {
        const float x0 = -1.5f + 1.5f * (float)(q % 2), y0 = -1.0f + (float)(q / 2);
        const float x1 = x0 + 1.5f, y1 = y0 + 1.0f;
        const float a00[4] = {(x0 + 1.5f) * SCENE_G_U_SCALE, (y0 + 1.0f) * SCENE_G_V_SCALE, 0.0f, 1.0f};
        const float a11[4] = {(x1 + 1.5f) * SCENE_G_U_SCALE, (y1 + 1.0f) * SCENE_G_V_SCALE, 0.0f, 1.0f};
        scene_g_quad(position + q * 24, uv + q * 24, x0, y0, x1, y1, z, a00, a11);
    }
}

// The object's cross at `frame` (the vertex program adds the parallax).
static inline void scene_g_object(int frame, float* position, float* uv) {
    const float z = scene_g_depth(SCENE_G_ZO);
    const float cx = scene_g_object_x(frame), cy = scene_g_object_y(frame);
    const float hx = SCENE_G_OBJECT_HX, hy = SCENE_G_OBJECT_HY;
    const float bars[2][4] = {{-1.0f, -1.0f / 3.0f, 1.0f, 1.0f / 3.0f}, {-1.0f / 3.0f, -1.0f, 1.0f / 3.0f, 1.0f}};
    for (int b = 0; b < 2; ++b) {
        const float a00[4] = {(bars[b][0] + 1.0f) * 0.5f, (bars[b][1] + 1.0f) * 0.5f, 0.0f, 1.0f};
        const float a11[4] = {(bars[b][2] + 1.0f) * 0.5f, (bars[b][3] + 1.0f) * 0.5f, 0.0f, 1.0f};
        scene_g_quad(position + b * 24, uv + b * 24, cx + bars[b][0] * hx, cy + bars[b][1] * hy,
                     cx + bars[b][2] * hx, cy + bars[b][3] * hy, z, a00, a11);
    }
}

// The UI rectangles, each of one colour (alpha 1).
static inline void scene_g_ui(float* position, float* color) {
    static const float rects[SCENE_G_UI_RECTS][4] = {{-0.9f, -0.9f, -0.3f, -0.8f}, {0.5f, 0.7f, 0.8f, 0.85f}};
    static const float colors[SCENE_G_UI_RECTS][4] = {{1.0f, 1.0f, 1.0f, 1.0f}, {0.0f, 0.8f, 1.0f, 1.0f}};
    for (int i = 0; i < SCENE_G_UI_RECTS; ++i) {
        scene_g_quad(position + i * 24, color + i * 24, rects[i][0], rects[i][1], rects[i][2], rects[i][3], 0.5f,
                     colors[i], colors[i]);
    }
}
