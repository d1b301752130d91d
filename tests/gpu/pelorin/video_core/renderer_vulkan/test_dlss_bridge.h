// A DLSS bridge for tests only (never installed): it answers as its script says, records what it
// receives and draws nothing. A test reaches the script of a loaded copy through
// "KqTestDlssScript".
#pragma once

#include <cstdint>

#include "dlss_bridge/dellmast_dlss_bridge.h"

struct KqTestDlssScriptData {
    // Answers.
    uint32_t abi = 2;
    int32_t null_table = 0;
    int32_t configure = 1;
    int32_t instance_extensions = 1;
    uint32_t instance_count = 0;
    VkExtensionProperties instance_list[4]{};
    int32_t device_extensions = 1;
    uint32_t device_count = 0;
    VkExtensionProperties device_list[4]{};
    int32_t initialize = 1;
    int32_t max_count = 1;
    int32_t create_feature = 1;
    int32_t evaluate = 1;
    int32_t frame_gen_create = 1;
    int32_t frame_gen_evaluate = 1;
    // What it received.
    uint32_t configure_calls = 0;
    uint32_t initialize_calls = 0;
    uint32_t shutdown_calls = 0;
    uint32_t release_calls = 0;
    uint32_t frame_gen_release_calls = 0;
    uint32_t frame_gen_evaluate_calls = 0;
    char exe_dir[512]{};
    char data_dir[512]{};
    int32_t initialize_had_loader = 0;
    unsigned char feature[sizeof(KqDlssFeature)]{};
    unsigned char evaluate_record[sizeof(KqDlssEvaluate)]{};
    unsigned char frame_gen_feature[sizeof(KqDlssgFeature)]{};
    unsigned char frame_gen_record[sizeof(KqDlssgEvaluate)]{};
};

extern "C" typedef KqTestDlssScriptData* (*KqTestDlssScriptFn)();
