// The Vulkan self-test behind kqgpu_vulkan_smoke: without a window, a game or the rest of the GPU
// library, checks that the machine's Vulkan driver creates a device, runs a submitted command
// buffer and that the GPU's write reaches host-visible memory.
#pragma once

// 0 when the readback matches ("PASS"); 1 when it does not, or when there is no device or graphics
// queue. A failing Vulkan call prints "Vulkan: <call> returned <result>" on standard error and ends
// the process with status 1.
int vulkan_smoke();
