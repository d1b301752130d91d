// Debug-label commands as they reach the driver, recorded by the test layer VK_LAYER_KQTEST_labels
// (label_layer.cpp). EnableLabelLayer must run before the Vulkan instance is created.
#pragma once

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rasterizer_fixture.h"

namespace RasterizerTest {

struct Label {
    char kind; // 'b' begin, 'i' insert, 'e' end
    std::string name;
    std::array<float, 4> color;
    bool operator==(const Label&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Label& l) {
    return os << l.kind << " '" << l.name << "' {" << l.color[0] << ", " << l.color[1] << ", " << l.color[2] << ", "
              << l.color[3] << "}";
}

/// Instances created from now on load the layer, besides the layers they ask for.
inline void EnableLabelLayer() {
    setenv("VK_ADD_LAYER_PATH", KQ_LABEL_LAYER_DIR, 1);
    setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KQTEST_labels", 1);
}

/// The loaded layer's function `name`; fails the test when the layer is not loaded.
template <typename F>
F LayerFunction(const char* name) {
    void* const layer = dlopen(KQ_LABEL_LAYER_LIB, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(layer, nullptr) << "the label layer is not loaded";
    return layer != nullptr ? reinterpret_cast<F>(dlsym(layer, name)) : nullptr;
}

/// Forgets the labels recorded so far.
inline void SpyOnLabels() {
    if (auto clear = LayerFunction<void (*)()>("kq_label_layer_clear")) {
        clear();
    }
}

inline std::vector<Label> Labels() {
    std::vector<Label> labels;
    const auto count = LayerFunction<int (*)()>("kq_label_layer_count");
    const auto get = LayerFunction<void (*)(int, char*, char*, int, float*)>("kq_label_layer_get");
    if (count == nullptr || get == nullptr) {
        return labels;
    }
    for (int i = 0, n = count(); i < n; ++i) {
        Label label{};
        char name[256];
        get(i, &label.kind, name, sizeof(name), label.color.data());
        label.name = name;
        labels.push_back(label);
    }
    return labels;
}

/// The rasterizer's fixture with the label layer loaded and its record empty.
class RasterizerWithLabelLayer : public RasterizerFixture {
protected:
    void SetUp() override {
        EnableLabelLayer();
        RasterizerFixture::SetUp();
        SpyOnLabels();
    }
};

} // namespace RasterizerTest
