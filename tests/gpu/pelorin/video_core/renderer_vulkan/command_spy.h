// Stubs in place of the dynamic-state and rendering commands of the process-wide dispatcher:
// each call is noted as text, in order, for tests to compare. Single-threaded: the commands must
// run on the test's thread (direct recording).
#pragma once

#include <string>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_compat.h"

namespace CommandSpy {

// What the stubbed command entry points were called with, in order.
inline std::vector<std::string> g_calls;
// The rendering description seen by the last stubbed vkCmdBeginRendering, copied out.
struct SeenRendering {
    u32 colors = 0;
    bool depth = false;
    bool stencil = false;
    // Value-initialised, this equals VK_ATTACHMENT_LOAD_OP_LOAD, the same value the stub stores
    // when there is no stencil attachment. Check the stencil flag before reading anything into it.
    VkAttachmentLoadOp stencil_load{};
    u32 stencil_clear = 0;
    VkImageView color0{};
    VkExtent2D extent{};
};
// Replaced as a whole by each begin call, so after two passes only the second can be seen here. It
// tells a test something only once a begin call has been made.
inline SeenRendering g_seen;
// The viewports and scissors of the last stubbed calls that set them.
inline std::vector<VkViewport> g_viewports;
// Replaced, not appended to, by each call: after a call with two scissors and then one with a
// single scissor, it holds one.
inline std::vector<VkRect2D> g_scissors;

// Turns the face mask into a word for the log. Anything that is neither both bits nor the front
// bit alone reads as "back", an empty mask included.
inline std::string Faces(VkStencilFaceFlags faces) {
    return faces == VK_STENCIL_FACE_FRONT_AND_BACK ? "both" : faces == VK_STENCIL_FACE_FRONT_BIT ? "front" : "back";
}

// The signature has to match the Vulkan entry point exactly, since the function's address is
// stored in the dispatcher. The array belongs to the caller and need only live for the call, so it
// is copied. Two viewports are logged as "viewports 2".
inline VKAPI_ATTR void VKAPI_CALL Viewports(VkCommandBuffer, uint32_t count, const VkViewport* viewports) {
    g_viewports.assign(viewports, viewports + count);
    g_calls.push_back("viewports " + std::to_string(count));
}
inline VKAPI_ATTR void VKAPI_CALL ScissorsStub(VkCommandBuffer, uint32_t count, const VkRect2D* scissors) {
    g_scissors.assign(scissors, scissors + count);
    g_calls.push_back("scissors " + std::to_string(count));
}
// The flag is an integer type, so it is logged as a digit: "depth test 1" when on.
inline VKAPI_ATTR void VKAPI_CALL DepthTest(VkCommandBuffer, VkBool32 on) {
    g_calls.push_back("depth test " + std::to_string(on));
}
inline VKAPI_ATTR void VKAPI_CALL DepthWrite(VkCommandBuffer, VkBool32 on) {
    g_calls.push_back("depth write " + std::to_string(on));
}
// Logged as the enum's number, not its name: VK_COMPARE_OP_LESS_OR_EQUAL gives "depth compare 3".
inline VKAPI_ATTR void VKAPI_CALL DepthCompare(VkCommandBuffer, VkCompareOp op) {
    g_calls.push_back("depth compare " + std::to_string(op));
}
inline VKAPI_ATTR void VKAPI_CALL BoundsTest(VkCommandBuffer, VkBool32 on) {
    g_calls.push_back("bounds test " + std::to_string(on));
}
// The two limits are dropped, so calls with different bounds leave the same text. The bias, blend
// constant and line width stubs drop their values too.
inline VKAPI_ATTR void VKAPI_CALL Bounds(VkCommandBuffer, float, float) {
    g_calls.push_back("bounds");
}
inline VKAPI_ATTR void VKAPI_CALL BiasEnable(VkCommandBuffer, VkBool32 on) {
    g_calls.push_back("bias enable " + std::to_string(on));
}
inline VKAPI_ATTR void VKAPI_CALL Bias(VkCommandBuffer, float, float, float) {
    g_calls.push_back("bias");
}
inline VKAPI_ATTR void VKAPI_CALL StencilTest(VkCommandBuffer, VkBool32 on) {
    g_calls.push_back("stencil test " + std::to_string(on));
}
// Only the faces are logged; a change in the operations or the compare op does not show in the
// text.
inline VKAPI_ATTR void VKAPI_CALL StencilOpStub(VkCommandBuffer, VkStencilFaceFlags faces, VkStencilOp, VkStencilOp,
                                         VkStencilOp, VkCompareOp) {
    g_calls.push_back("stencil ops " + Faces(faces));
}
// Setting the faces apart leaves two entries, such as "stencil reference front 5" and "stencil
// reference back 7", while one call for both leaves a single "both" entry. The log therefore shows
// how the calls were split.
inline VKAPI_ATTR void VKAPI_CALL StencilReference(VkCommandBuffer, VkStencilFaceFlags faces, uint32_t value) {
    g_calls.push_back("stencil reference " + Faces(faces) + " " + std::to_string(value));
}
inline VKAPI_ATTR void VKAPI_CALL StencilWrite(VkCommandBuffer, VkStencilFaceFlags faces, uint32_t value) {
    g_calls.push_back("stencil write " + Faces(faces) + " " + std::to_string(value));
}
inline VKAPI_ATTR void VKAPI_CALL StencilCompare(VkCommandBuffer, VkStencilFaceFlags faces, uint32_t value) {
    g_calls.push_back("stencil compare " + Faces(faces) + " " + std::to_string(value));
}
// The value of the last stubbed primitive-restart call.
inline bool g_restart = false;
// The value goes to the variable above and not into the text, so comparing logs shows that the
// call was made but not whether it turned restart on.
inline VKAPI_ATTR void VKAPI_CALL Restart(VkCommandBuffer, VkBool32 on) {
    g_restart = on != VK_FALSE;
    g_calls.push_back("restart");
}
inline VKAPI_ATTR void VKAPI_CALL Discard(VkCommandBuffer, VkBool32) {
    g_calls.push_back("discard");
}
inline VKAPI_ATTR void VKAPI_CALL Cull(VkCommandBuffer, VkCullModeFlags) {
    g_calls.push_back("cull");
}
inline VKAPI_ATTR void VKAPI_CALL Front(VkCommandBuffer, VkFrontFace) {
    g_calls.push_back("front face");
}
inline VKAPI_ATTR void VKAPI_CALL Blend(VkCommandBuffer, const float*) {
    g_calls.push_back("blend constants");
}
// Logs the range as first+count, so eight attachments from the start read "write masks 0+8". The
// masks themselves are not kept.
inline VKAPI_ATTR void VKAPI_CALL WriteMasks(VkCommandBuffer, uint32_t first, uint32_t count, const VkColorComponentFlags*) {
    g_calls.push_back("write masks " + std::to_string(first) + "+" + std::to_string(count));
}
inline VKAPI_ATTR void VKAPI_CALL Line(VkCommandBuffer, float) {
    g_calls.push_back("line width");
}
// The aspects are logged as the raw bit mask: colour (1) and depth (2) together give "feedback
// loop 3", and 0 means it was turned off.
inline VKAPI_ATTR void VKAPI_CALL FeedbackLoop(VkCommandBuffer, VkImageAspectFlags aspects) {
    g_calls.push_back("feedback loop " + std::to_string(aspects));
}
inline VKAPI_ATTR void VKAPI_CALL BeginRendering(VkCommandBuffer, const VkRenderingInfo* info) {
    g_calls.push_back("begin rendering");
    // Fields are copied out because the description and its attachments need only live for the
    // call. Depth and stencil count as present when their pointer is set, even if the attachment
    // names no view. The first colour view is read only when the count is above zero, as the array
    // pointer may be null otherwise.
    g_seen = {.colors = info->colorAttachmentCount,
              .depth = info->pDepthAttachment != nullptr,
              .stencil = info->pStencilAttachment != nullptr,
              .stencil_load = info->pStencilAttachment ? info->pStencilAttachment->loadOp : VK_ATTACHMENT_LOAD_OP_LOAD,
              .stencil_clear = info->pStencilAttachment ? info->pStencilAttachment->clearValue.depthStencil.stencil : 0,
              .color0 = info->colorAttachmentCount ? info->pColorAttachments[0].imageView : VK_NULL_HANDLE,
              .extent = info->renderArea.extent};
}
inline VKAPI_ATTR void VKAPI_CALL EndRendering(VkCommandBuffer) {
    g_calls.push_back("end rendering");
}

// Logs bindings before attributes: two bindings with five attributes read "vertex input 2/5".
inline VKAPI_ATTR void VKAPI_CALL VertexInput(VkCommandBuffer, uint32_t bindings, const VkVertexInputBindingDescription2EXT*,
                                              uint32_t attributes, const VkVertexInputAttributeDescription2EXT*) {
    g_calls.push_back("vertex input " + std::to_string(bindings) + "/" + std::to_string(attributes));
}
inline VKAPI_ATTR void VKAPI_CALL VertexBuffers(VkCommandBuffer, uint32_t first, uint32_t count, const VkBuffer*,
                                                const VkDeviceSize*) {
    g_calls.push_back("vertex buffers " + std::to_string(first) + "+" + std::to_string(count));
}
// The text differs from the plain vertex buffer stub, so a test can tell which entry point was
// used. A null stride array adds a suffix: "vertex buffers with strides 0+3 (none)".
inline VKAPI_ATTR void VKAPI_CALL VertexBuffers2(VkCommandBuffer, uint32_t first, uint32_t count, const VkBuffer*,
                                                 const VkDeviceSize*, const VkDeviceSize*, const VkDeviceSize* strides) {
    g_calls.push_back("vertex buffers with strides " + std::to_string(first) + "+" + std::to_string(count) +
                      (strides != nullptr ? "" : " (none)"));
}
// Binding no buffer is logged apart from binding one; offset and index type are not recorded.
inline VKAPI_ATTR void VKAPI_CALL IndexBuffer(VkCommandBuffer, VkBuffer buffer, VkDeviceSize, VkIndexType) {
    g_calls.push_back(buffer != VK_NULL_HANDLE ? "index buffer" : "index buffer null");
}
inline VKAPI_ATTR void VKAPI_CALL IndexBuffer2(VkCommandBuffer, VkBuffer buffer, VkDeviceSize, VkDeviceSize,
                                               VkIndexType) {
    g_calls.push_back(buffer != VK_NULL_HANDLE ? "index buffer2" : "index buffer2 null");
}

// Puts the stubs in the process-wide dispatcher for a test's lifetime.
class StubbedCommands {
public:
    // The current pointers must be saved before the body overwrites them, which the initialiser
    // list ensures. Commands not replaced below still go wherever the dispatcher sent them, so
    // code under test that records other commands needs those to be callable.
    StubbedCommands() : saved{VULKAN_HPP_DEFAULT_DISPATCHER}, saved_feedback{Vulkan::Compat::cmd_set_attachment_feedback_loop_enable},
                        saved_index2{Vulkan::Compat::cmd_bind_index_buffer2} {
        // Has to be a reference: a plain auto would patch a copy, and the commands would go on
        // reaching the old entry points.
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkCmdSetViewportWithCount = Viewports;
        d.vkCmdSetScissorWithCount = ScissorsStub;
        d.vkCmdSetDepthTestEnable = DepthTest;
        d.vkCmdSetDepthWriteEnable = DepthWrite;
        d.vkCmdSetDepthCompareOp = DepthCompare;
        d.vkCmdSetDepthBoundsTestEnable = BoundsTest;
        d.vkCmdSetDepthBounds = Bounds;
        d.vkCmdSetDepthBiasEnable = BiasEnable;
        d.vkCmdSetDepthBias = Bias;
        d.vkCmdSetStencilTestEnable = StencilTest;
        d.vkCmdSetStencilOp = StencilOpStub;
        d.vkCmdSetStencilReference = StencilReference;
        d.vkCmdSetStencilWriteMask = StencilWrite;
        d.vkCmdSetStencilCompareMask = StencilCompare;
        d.vkCmdSetPrimitiveRestartEnable = Restart;
        d.vkCmdSetRasterizerDiscardEnable = Discard;
        d.vkCmdSetCullMode = Cull;
        d.vkCmdSetFrontFace = Front;
        d.vkCmdSetBlendConstants = Blend;
        d.vkCmdSetColorWriteMaskEXT = WriteMasks;
        d.vkCmdSetLineWidth = Line;
        d.vkCmdBeginRendering = BeginRendering;
        d.vkCmdEndRendering = EndRendering;
        d.vkCmdSetVertexInputEXT = VertexInput;
        d.vkCmdBindVertexBuffers = VertexBuffers;
        d.vkCmdBindVertexBuffers2 = VertexBuffers2;
        d.vkCmdBindIndexBuffer = IndexBuffer;
        // These two pointers live outside the dispatcher, so they are replaced, saved and restored
        // on their own.
        Vulkan::Compat::cmd_set_attachment_feedback_loop_enable = FeedbackLoop;
        Vulkan::Compat::cmd_bind_index_buffer2 = IndexBuffer2;
        // Each test starts with an empty log, so it can compare the whole list without allowing
        // for entries left by an earlier one.
        g_calls.clear();
    }
    // Puts back the whole table, so any other entry changed during the object's lifetime is undone
    // as well. Nested objects must end in reverse order, as scopes do, or an outer set of stubs
    // would be put back last.
    ~StubbedCommands() {
        VULKAN_HPP_DEFAULT_DISPATCHER = saved;
        Vulkan::Compat::cmd_set_attachment_feedback_loop_enable = saved_feedback;
        Vulkan::Compat::cmd_bind_index_buffer2 = saved_index2;
    }

private:
    // A full copy of the table, not just of the replaced entries, so a stub added to the
    // constructor for another dispatcher command needs no matching line in the destructor.
    vk::DispatchLoaderDynamic saved;
    Vulkan::Compat::PFN_CmdSetAttachmentFeedbackLoopEnableEXT saved_feedback;
    Vulkan::Compat::PFN_CmdBindIndexBuffer2KHR saved_index2;
};

} // namespace CommandSpy
