// The Vulkan self-test behind kqgpu_vulkan_smoke: without a window, a game or the rest of the GPU
// library, checks that the machine's Vulkan driver creates a device, runs a submitted command
// buffer and that the GPU's write reaches host-visible memory.
#pragma once

// 0 when the readback matches ("PASS"); 1 when it does not, or when there is no device or graphics
// queue. A failing Vulkan call prints "Vulkan: <call> returned <result>" on standard error and ends
// the process with status 1.
int vulkan_smoke();

// Whether the machine offers a Vulkan driver with a device, asked of the loader without a window or
// any extension. 0 when it does; else 1 with one line in `message` (at most `size` bytes, without
// a newline) saying what is missing: no driver found (the loader's VK_ERROR_INCOMPATIBLE_DRIVER,
// naming VK_DRIVER_FILES when it is set), no device, or the failing call and its result.
int vulkan_device_problem(char* message, unsigned long size);
