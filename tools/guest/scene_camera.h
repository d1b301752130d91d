// Scene e of the scene guest program: what it draws and the camera it hands over, shared by the
// guest and the tests that check its frames (C and C++).
#pragma once

// Frames drawn and flipped; the scene colour is written out after the last.
#define SCENE_E_FRAMES 8
// The flat colour drawn into the scene colour (RGBA, each exact in 16-bit float).
#define SCENE_E_RED 0.5f
#define SCENE_E_GREEN 0.25f
#define SCENE_E_BLUE 0.125f
#define SCENE_E_ALPHA 0.75f
// Projection: device x = P0 x / z, device y = P1 y / z, depth = A + B / z (near 1, far 1000).
#define SCENE_E_P0 1.0f
#define SCENE_E_P1 1.75f
#define SCENE_E_A (1000.0f / 999.0f)
#define SCENE_E_B (-1000.0f / 999.0f)
// Every pixel lies at this view distance; its depth is A + B / z.
#define SCENE_E_Z 10.0f
// The camera moves along world x by this much each frame (unless the guest is told "still").
#define SCENE_E_STEP 0.125f
