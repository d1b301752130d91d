#!/usr/bin/env python3
"""Flattens `vulkaninfo --json` of the first device into lines a C++ test reads:
EXT name | FEAT Struct.member 0/1 | FMT VK_FORMAT_x optimal_hex buffer_hex | PROP Struct.member value |
LIST Struct.member name,name (flag lists such as the supported subgroup operations)"""
import json
import subprocess
import sys
import tempfile
import os

FEATURE_BITS = {
    "VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT": 0x1,
    "VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT": 0x2,
    "VK_FORMAT_FEATURE_2_STORAGE_IMAGE_ATOMIC_BIT": 0x4,
    "VK_FORMAT_FEATURE_2_VERTEX_BUFFER_BIT": 0x40,
    "VK_FORMAT_FEATURE_2_COLOR_ATTACHMENT_BIT": 0x80,
    "VK_FORMAT_FEATURE_2_DEPTH_STENCIL_ATTACHMENT_BIT": 0x200,
    "VK_FORMAT_FEATURE_2_TRANSFER_SRC_BIT": 0x4000,
    "VK_FORMAT_FEATURE_2_TRANSFER_DST_BIT": 0x8000,
    "VK_FORMAT_FEATURE_2_STORAGE_READ_WITHOUT_FORMAT_BIT": 0x80000000,
    "VK_FORMAT_FEATURE_2_STORAGE_WRITE_WITHOUT_FORMAT_BIT": 0x100000000,
}


def mask(names):
    return sum(FEATURE_BITS.get(n, 0) for n in names)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "info.json")
        # Device facts only: without a display vulkaninfo skips its window-system probes, which
        # fail now and then on a busy X server. A failed run is tried again.
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        for attempt in range(3):
            result = subprocess.run(["vulkaninfo", "--json", "-o", path], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            if result.returncode == 0:
                break
        else:
            sys.exit(f"vulkaninfo failed ({result.returncode}): {result.stderr[-2000:]}")
        with open(path) as f:
            device = json.load(f)["capabilities"]["device"]
    out = sys.stdout
    for name in device["extensions"]:
        out.write(f"EXT {name}\n")
    for struct, members in device["features"].items():
        for member, value in members.items():
            if isinstance(value, bool):
                out.write(f"FEAT {struct}.{member} {int(value)}\n")
    for struct, members in device["properties"].items():
        for member, value in members.items():
            if isinstance(value, (bool, int, float)):
                out.write(f"PROP {struct}.{member} {int(value) if isinstance(value, bool) else value}\n")
            elif isinstance(value, list) and all(isinstance(v, str) for v in value):
                out.write(f"LIST {struct}.{member} {','.join(value) or '-'}\n")
            elif isinstance(value, dict):
                for sub, subvalue in value.items():
                    if isinstance(subvalue, (int, float)) and not isinstance(subvalue, bool):
                        out.write(f"PROP {struct}.{member}.{sub} {subvalue}\n")
    for fmt, props in device["formats"].items():
        p3 = props.get("VkFormatProperties3")
        if p3 is None:
            continue
        out.write(f"FMT {fmt} {mask(p3['optimalTilingFeatures']):x} {mask(p3['bufferFeatures']):x}\n")


if __name__ == "__main__":
    main()
