#!/bin/sh
# Rewrites the stored identity hashes: the SPIR-V every test program compiles to
# (tests/gpu/pelorin/shader_recompiler/passes/data/spirv_identity.txt) and the graphics pipeline
# keys of the key test's scenes (tests/gpu/pelorin/video_core/renderer_vulkan/data/
# pipeline_key_identity.txt). Only after a deliberate change of the recompiler's output or of the
# key's format: review the diff before committing it. Run from the repository root with a built
# test tree (default: build); the key test runs on lavapipe.
#
#     tools/gcn/regen_spirv_identity.sh [BUILD_DIR]
set -eu
build=${1:-build}
export VK_DRIVER_FILES=${VK_DRIVER_FILES:-/usr/share/vulkan/icd.d/lvp_icd.json}
KQ_REGENERATE_SPIRV_IDENTITY=1 ctest --test-dir "$build" -R '^(shader_spirv_identity_test|vk_pipeline_keys_test)$' \
    --output-on-failure
git diff --stat -- tests/gpu/pelorin/shader_recompiler/passes/data/spirv_identity.txt \
    tests/gpu/pelorin/video_core/renderer_vulkan/data/pipeline_key_identity.txt
