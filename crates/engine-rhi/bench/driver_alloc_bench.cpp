// Heap allocations the drivers make by themselves: raw Vulkan and raw EGL +
// OpenGL ES 3, none of the GPU layer's code, draw N indexed, instanced
// quads per frame into an offscreen target and wait for the frame, while the
// test support's hook on the C allocator counts every allocation of the
// process, per thread. Run it with VK_DRIVER_FILES naming lavapipe's ICD; GL ES runs on
// whatever EGL's surfaceless platform gives (llvmpipe without a GPU; the
// renderer string is printed). What remains per draw is the driver's own.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl3.h>
#include <benchmark/benchmark.h>
#include <spirv-tools/libspirv.h>
#include <vulkan/vulkan.h>

#include "engine_core/testing/alloc_counter.hpp"

// ---- Allocation counting, per thread ----------------------------------------

namespace {

// Slots are fixed and static, so counting an allocation never needs heap memory of its own; thread
// number 257 and any later one is folded into the last slot, which then mixes their counts.
constexpr int max_threads = 256;

// Only the owning thread writes count, but Counts::now and report read it from the benchmark
// thread, hence the atomics; tid is kept so report can later look up the thread's name.
struct ThreadSlot {
    std::atomic<std::size_t> count{0};
    std::atomic<long> tid{0};
};

ThreadSlot g_slots[max_threads];
std::atomic<int> g_next_slot{0};
// Stays -1 until the thread's first counted allocation, so a thread that never allocates takes no
// slot.
thread_local int t_slot = -1;

// The test support's allocator hook counts the process's allocations and
// calls this for each one, on the thread that made it.
void count_on_this_thread() {
    // The first counted allocation on a thread claims the next slot; fetch_add hands out each
    // number once, even when threads race.
    if (t_slot < 0) {
        int s = g_next_slot.fetch_add(1, std::memory_order_relaxed);
        // For example the 300th thread to allocate draws 299, which becomes 255, the slot the
        // 256th thread already holds.
        if (s >= max_threads) s = max_threads - 1;  // the rest share the last slot
        // The kernel thread id, not a pthread id, because /proc/self/task/<tid>/comm is keyed by
        // it in thread_name.
        g_slots[s].tid.store(static_cast<long>(syscall(SYS_gettid)), std::memory_order_relaxed);
        t_slot = s;
    }
    g_slots[t_slot].count.fetch_add(1, std::memory_order_relaxed);
}

// The comma expression registers the observer during static initialisation and leaves a constant
// true, so the registration needs no function call from main.
[[maybe_unused]] const bool g_observing = (engine_core::testing::set_allocation_observer(count_on_this_thread), true);

}  // namespace

namespace {

// A snapshot of every thread's count.
struct Counts {
    // Comes from the test support's own process-wide counter, not from adding the slots, so it is
    // read separately from per_slot.
    std::size_t total = 0;
    std::array<std::size_t, max_threads> per_slot{};

    static Counts now() {
        Counts c;
        c.total = engine_core::testing::allocation_count();
        // Each slot is loaded on its own, so the snapshot is not one atomic instant; threads
        // allocating during the loop can land on either side of it.
        for (int i = 0; i < max_threads; ++i) c.per_slot[i] = g_slots[i].count.load(std::memory_order_relaxed);
        return c;
    }
};

// Reads the name the kernel keeps for the thread; if the thread has already exited its /proc entry
// is gone and "(ended)" is shown instead.
std::string thread_name(long tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/comm", tid);
    std::FILE* f = std::fopen(path, "r");
    if (!f) return "(ended)";
    char name[64] = {};
    // An empty read leaves an empty name rather than stale bytes.
    if (!std::fgets(name, sizeof name, f)) name[0] = '\0';
    std::fclose(f);
    // comm ends with a newline; cutting at the first one leaves just the name.
    name[std::strcspn(name, "\n")] = '\0';
    return name;
}

// Sets the counters of one run: the whole process, the calling thread, the
// others, and prints the other threads that allocated, by name.
void report(benchmark::State& state, const Counts& before, const Counts& after, std::int64_t frames,
            const char* title) {
    // Every counter is a per-frame average over the counted frames; for example 500 process
    // allocations over 100 frames gives allocs_per_frame 5.0, and if 300 of them were on this
    // thread, 3.0 for it and 2.0 for the others.
    const double n = static_cast<double>(frames);
    const std::size_t total = after.total - before.total;
    // Needs t_slot already set on the calling thread, otherwise the index is -1; main's first
    // malloc makes sure the main thread has a slot.
    const std::size_t mine = after.per_slot[t_slot] - before.per_slot[t_slot];
    state.counters["allocs_per_frame"] = static_cast<double>(total) / n;
    state.counters["frame_thread_allocs_per_frame"] = static_cast<double>(mine) / n;
    state.counters["other_threads_allocs_per_frame"] = static_cast<double>(total - mine) / n;
    std::fprintf(stderr, "%s, %lld draws of %lld instances a frame: other threads' allocations per frame:", title,
                 static_cast<long long>(state.range(0)), static_cast<long long>(state.range(1)));
    // Walks every slot, including ones never claimed, whose difference is zero and so prints
    // nothing.
    for (int i = 0; i < max_threads; ++i) {
        // The calling thread is already reported in the counters, so only the other threads are
        // listed.
        if (i == t_slot) continue;
        const std::size_t d = after.per_slot[i] - before.per_slot[i];
        if (d == 0) continue;
        // thread_name opens a file and builds a string, so these lookups allocate; they run after
        // the after snapshot and do not enter this run's numbers.
        std::fprintf(stderr, " %s %.2f;", thread_name(g_slots[i].tid.load()).c_str(), static_cast<double>(d) / n);
    }
    std::fprintf(stderr, "\n");
}

// Both the Vulkan image and the GL renderbuffer are 256 by 256 pixels.
constexpr std::uint32_t target_size = 256;
// Frames drawn before the first snapshot, so allocations made only on the first frames of a given
// draw count stay out of the averages.
constexpr int warm_up_frames = 10;
// Two triangles, 0-1-2 and 2-1-3, share the diagonal between vertices 1 and 2 to cover one quad.
constexpr std::uint16_t quad_indices[6] = {0, 1, 2, 2, 1, 3};
// Corners (-1,-1), (1,-1), (-1,1), (1,1); the vertex shader scales them by 0.05, so each quad
// spans 0.1 in clip space, about 12.8 pixels of the 256.
constexpr float quad_vertices[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
// The offsets buffer holds exactly this many instances, so an instances argument above 64 would
// read past it; the registered arguments go up to 64.
constexpr int max_instances = 64;

// Instances on an 8 x 8 grid across the target.
std::array<float, 2 * max_instances> grid_offsets() {
    std::array<float, 2 * max_instances> o{};
    for (int i = 0; i < max_instances; ++i) {
        // Column is i % 8 and row is i / 8, each cell 0.25 wide with the offset at its centre; for
        // example i = 9 gives (-0.625, -0.625) and i = 63 gives (0.875, 0.875).
        o[2 * i] = -0.875f + 0.25f * static_cast<float>(i % 8);
        o[2 * i + 1] = -0.875f + 0.25f * static_cast<float>(i / 8);
    }
    return o;
}
// Built once at static initialisation and uploaded by both scenes, so both APIs draw the same
// grid.
const std::array<float, 2 * max_instances> instance_offsets = grid_offsets();

// Every setup or per-frame failure ends the whole process here with status 1, rather than skipping
// one benchmark.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "driver_alloc_bench: %s\n", what);
    std::exit(1);
}

// ---- Vulkan -----------------------------------------------------------------

// gl_Position = vec4(pos * 0.05 + offset, 0, 1), offset per instance.
const char* const vertex_spirv_text = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Vertex %main "main" %pos %offset %out_pos
OpDecorate %pos Location 0
OpDecorate %offset Location 1
OpDecorate %out_pos BuiltIn Position
%void = OpTypeVoid
%fn = OpTypeFunction %void
%float = OpTypeFloat 32
%vec2 = OpTypeVector %float 2
%vec4 = OpTypeVector %float 4
%in_vec2 = OpTypePointer Input %vec2
%out_vec4 = OpTypePointer Output %vec4
%pos = OpVariable %in_vec2 Input
%offset = OpVariable %in_vec2 Input
%out_pos = OpVariable %out_vec4 Output
%f0 = OpConstant %float 0
%f1 = OpConstant %float 1
%scale = OpConstant %float 0.05
%main = OpFunction %void None %fn
%entry = OpLabel
%p = OpLoad %vec2 %pos
%o = OpLoad %vec2 %offset
%s = OpVectorTimesScalar %vec2 %p %scale
%q = OpFAdd %vec2 %s %o
%x = OpCompositeExtract %float %q 0
%y = OpCompositeExtract %float %q 1
%r = OpCompositeConstruct %vec4 %x %y %f0 %f1
OpStore %out_pos %r
OpReturn
OpFunctionEnd
)";

// The colour from a push constant, changed for every draw.
const char* const fragment_spirv_text = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Fragment %main "main" %out
OpExecutionMode %main OriginUpperLeft
OpDecorate %out Location 0
OpDecorate %P Block
OpMemberDecorate %P 0 Offset 0
%void = OpTypeVoid
%fn = OpTypeFunction %void
%float = OpTypeFloat 32
%vec4 = OpTypeVector %float 4
%int = OpTypeInt 32 1
%i0 = OpConstant %int 0
%P = OpTypeStruct %vec4
%ptr_P = OpTypePointer PushConstant %P
%ptr_vec4 = OpTypePointer PushConstant %vec4
%pc = OpVariable %ptr_P PushConstant
%out_vec4 = OpTypePointer Output %vec4
%out = OpVariable %out_vec4 Output
%main = OpFunction %void None %fn
%e = OpLabel
%a = OpAccessChain %ptr_vec4 %pc %i0
%c = OpLoad %vec4 %a
OpStore %out %c
OpReturn
OpFunctionEnd
)";

// Turns SPIR-V assembly text into the 32-bit words vkCreateShaderModule takes, using SPIRV-Tools
// with the Vulkan 1.0 target environment.
std::vector<std::uint32_t> assemble(const char* text) {
    spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_0);
    spv_binary binary = nullptr;
    spv_diagnostic diagnostic = nullptr;
    if (spvTextToBinary(context, text, std::strlen(text), &binary, &diagnostic) != SPV_SUCCESS) {
        // The diagnostic names the first assembly error before the process ends.
        if (diagnostic) std::fprintf(stderr, "%s\n", diagnostic->error);
        fail("SPIR-V assembly failed");
    }
    // The words are copied out before the SPIRV-Tools binary is destroyed, so the returned vector
    // owns its data.
    std::vector<std::uint32_t> words(binary->code, binary->code + binary->wordCount);
    spvBinaryDestroy(binary);
    spvDiagnosticDestroy(diagnostic);
    spvContextDestroy(context);
    return words;
}

// Any result other than VK_SUCCESS ends the run, non-error status codes included.
void vk_check(VkResult r, const char* what) {
    if (r != VK_SUCCESS) fail(what);
}

// Owns every Vulkan object for one offscreen frame; the constructor builds the instance, device,
// target, pipeline and buffers once, then each frame calls record and then submit_and_wait on the
// same command buffer and fence.
struct VulkanScene {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkRenderPass render_pass = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkBuffer vertices = VK_NULL_HANDLE, offsets = VK_NULL_HANDLE, indices = VK_NULL_HANDLE;
    // Every allocation made by bind, kept so the destructor can free each one after the image and
    // buffers bound to it are gone.
    std::vector<VkDeviceMemory> memories;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    std::string name;

    // Returns the first memory type index that is allowed by bits and has every flag in want; for
    // example bits 0b0110 checks only types 1 and 2, and want 0 takes the first allowed type.
    std::uint32_t memory_type(std::uint32_t bits, VkMemoryPropertyFlags want) const {
        VkPhysicalDeviceMemoryProperties props;
        vkGetPhysicalDeviceMemoryProperties(physical, &props);
        for (std::uint32_t i = 0; i < props.memoryTypeCount; ++i)
            if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & want) == want) return i;
        // fail never returns, so falling out of the loop needs no return value.
        fail("no memory type");
    }

    // Allocates exactly req.size bytes of a fitting type without binding it; the callers bind at
    // offset 0, which is valid since the allocation is dedicated to one resource.
    VkDeviceMemory bind(VkMemoryRequirements req, VkMemoryPropertyFlags want) {
        VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        ai.allocationSize = req.size;
        ai.memoryTypeIndex = memory_type(req.memoryTypeBits, want);
        VkDeviceMemory m;
        vk_check(vkAllocateMemory(device, &ai, nullptr, &m), "vkAllocateMemory");
        memories.push_back(m);
        return m;
    }

    // Creates a buffer in host-visible, host-coherent memory and fills it once; coherence means
    // the memcpy needs no flush before the GPU reads it.
    VkBuffer buffer(const void* data, std::size_t size, VkBufferUsageFlags usage) {
        VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bi.size = size;
        bi.usage = usage;
        VkBuffer b;
        vk_check(vkCreateBuffer(device, &bi, nullptr, &b), "vkCreateBuffer");
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(device, b, &req);
        VkDeviceMemory m =
            bind(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        vk_check(vkBindBufferMemory(device, b, m, 0), "vkBindBufferMemory");
        void* p;
        // Maps only the bytes copied, not the whole req.size allocation.
        vk_check(vkMapMemory(device, m, 0, size, 0, &p), "vkMapMemory");
        std::memcpy(p, data, size);
        vkUnmapMemory(device, m);
        return b;
    }

    // codeSize is in bytes, four per SPIR-V word.
    VkShaderModule shader(const char* text) {
        const auto words = assemble(text);
        VkShaderModuleCreateInfo si{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        si.codeSize = words.size() * 4;
        si.pCode = words.data();
        VkShaderModule m;
        vk_check(vkCreateShaderModule(device, &si, nullptr, &m), "vkCreateShaderModule");
        return m;
    }

    VulkanScene() {
        VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
        // The instance asks for Vulkan 1.1 with no layers or extensions.
        app.apiVersion = VK_API_VERSION_1_1;
        VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
        ici.pApplicationInfo = &app;
        vk_check(vkCreateInstance(&ici, nullptr, &instance), "vkCreateInstance");
        std::uint32_t count = 0;
        vkEnumeratePhysicalDevices(instance, &count, nullptr);
        std::vector<VkPhysicalDevice> devices(count);
        vkEnumeratePhysicalDevices(instance, &count, devices.data());
        for (auto d : devices) {
            VkPhysicalDeviceProperties p;
            vkGetPhysicalDeviceProperties(d, &p);
            // A device of CPU type replaces any earlier choice, otherwise the first device is
            // kept; with [GPU, CPU] the GPU is taken and then replaced, and with two CPU devices
            // the last one wins.
            if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU || !physical) {
                physical = d;
                name = p.deviceName;
            }
        }
        if (!physical) fail("no Vulkan device");
        std::fprintf(stderr, "Vulkan device: %s\n", name.c_str());

        std::uint32_t families = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
        std::vector<VkQueueFamilyProperties> fprops(families);
        vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, fprops.data());
        std::uint32_t family = 0;
        while (family < families && !(fprops[family].queueFlags & VK_QUEUE_GRAPHICS_BIT)) ++family;
        if (family == families) fail("no graphics queue");
        const float priority = 1.0f;
        VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
        qci.queueFamilyIndex = family;
        qci.queueCount = 1;
        qci.pQueuePriorities = &priority;
        VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
        dci.queueCreateInfoCount = 1;
        dci.pQueueCreateInfos = &qci;
        // No extensions or features are enabled on the device.
        vk_check(vkCreateDevice(physical, &dci, nullptr, &device), "vkCreateDevice");
        vkGetDeviceQueue(device, family, 0, &queue);

        VkImageCreateInfo ii{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = VK_FORMAT_R8G8B8A8_UNORM;
        ii.extent = {target_size, target_size, 1};
        ii.mipLevels = 1;
        ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        // Used only as a colour attachment; the frames are never read back.
        ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
        vk_check(vkCreateImage(device, &ii, nullptr, &image), "vkCreateImage");
        VkMemoryRequirements req;
        vkGetImageMemoryRequirements(device, image, &req);
        // want 0 accepts the first memory type the image allows.
        vk_check(vkBindImageMemory(device, image, bind(req, 0), 0), "vkBindImageMemory");
        VkImageViewCreateInfo vi{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = ii.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vk_check(vkCreateImageView(device, &vi, nullptr, &view), "vkCreateImageView");

        VkAttachmentDescription att{};
        att.format = ii.format;
        att.samples = VK_SAMPLE_COUNT_1_BIT;
        // Clearing on load from an undefined layout throws away last frame's contents, so no
        // barrier or layout change between frames is needed.
        att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
        att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        att.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        // The image ends each render pass in the attachment layout, which the next frame's
        // undefined initial layout ignores anyway.
        att.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
        VkSubpassDescription sub{};
        sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
        sub.colorAttachmentCount = 1;
        sub.pColorAttachments = &ref;
        VkRenderPassCreateInfo rpi{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
        rpi.attachmentCount = 1;
        rpi.pAttachments = &att;
        rpi.subpassCount = 1;
        rpi.pSubpasses = &sub;
        vk_check(vkCreateRenderPass(device, &rpi, nullptr, &render_pass), "vkCreateRenderPass");
        VkFramebufferCreateInfo fbi{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
        fbi.renderPass = render_pass;
        fbi.attachmentCount = 1;
        fbi.pAttachments = &view;
        fbi.width = fbi.height = target_size;
        fbi.layers = 1;
        vk_check(vkCreateFramebuffer(device, &fbi, nullptr, &framebuffer), "vkCreateFramebuffer");

        // 16 bytes at offset 0 for the fragment stage, matching the one vec4 the fragment shader
        // reads from its push constant block.
        VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16};
        VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
        pli.pushConstantRangeCount = 1;
        pli.pPushConstantRanges = &range;
        vk_check(vkCreatePipelineLayout(device, &pli, nullptr, &layout), "vkCreatePipelineLayout");

        // Both modules are only needed while the pipeline is created and are destroyed right
        // after.
        VkShaderModule vs = shader(vertex_spirv_text), fs = shader(fragment_spirv_text);
        VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                     {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
        stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        stages[0].module = vs;
        stages[0].pName = "main";
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = fs;
        stages[1].pName = "main";
        // Binding 0 advances per vertex and binding 1 per instance, each 8 bytes (two floats); the
        // attributes feed shader locations 0 (pos) and 1 (offset) from them.
        VkVertexInputBindingDescription bindings[2] = {{0, 8, VK_VERTEX_INPUT_RATE_VERTEX},
                                                       {1, 8, VK_VERTEX_INPUT_RATE_INSTANCE}};
        VkVertexInputAttributeDescription attributes[2] = {{0, 0, VK_FORMAT_R32G32_SFLOAT, 0},
                                                           {1, 1, VK_FORMAT_R32G32_SFLOAT, 0}};
        VkPipelineVertexInputStateCreateInfo vin{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        vin.vertexBindingDescriptionCount = 2;
        vin.pVertexBindingDescriptions = bindings;
        vin.vertexAttributeDescriptionCount = 2;
        vin.pVertexAttributeDescriptions = attributes;
        VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        // Viewport and scissor are fixed in the pipeline, so no dynamic-state commands are
        // recorded per frame.
        VkViewport viewport{0, 0, static_cast<float>(target_size), static_cast<float>(target_size), 0, 1};
        VkRect2D scissor{{0, 0}, {target_size, target_size}};
        VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        vp.viewportCount = 1;
        vp.pViewports = &viewport;
        vp.scissorCount = 1;
        vp.pScissors = &scissor;
        VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        rs.polygonMode = VK_POLYGON_MODE_FILL;
        rs.cullMode = VK_CULL_MODE_NONE;
        rs.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        // Blending stays off from zero-initialisation; mask 0xF writes all four channels.
        VkPipelineColorBlendAttachmentState blend{};
        blend.colorWriteMask = 0xF;
        VkPipelineColorBlendStateCreateInfo cb_state{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        cb_state.attachmentCount = 1;
        cb_state.pAttachments = &blend;
        VkGraphicsPipelineCreateInfo gpi{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        gpi.stageCount = 2;
        gpi.pStages = stages;
        gpi.pVertexInputState = &vin;
        gpi.pInputAssemblyState = &ia;
        gpi.pViewportState = &vp;
        gpi.pRasterizationState = &rs;
        gpi.pMultisampleState = &ms;
        gpi.pColorBlendState = &cb_state;
        gpi.layout = layout;
        gpi.renderPass = render_pass;
        vk_check(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &gpi, nullptr, &pipeline),
                 "vkCreateGraphicsPipelines");
        vkDestroyShaderModule(device, vs, nullptr);
        vkDestroyShaderModule(device, fs, nullptr);

        // Each buffer gets its own memory allocation through bind, three in all.
        vertices = buffer(quad_vertices, sizeof quad_vertices, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
        offsets = buffer(instance_offsets.data(), sizeof instance_offsets, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
        indices = buffer(quad_indices, sizeof quad_indices, VK_BUFFER_USAGE_INDEX_BUFFER_BIT);

        VkCommandPoolCreateInfo cpi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // Transient pool: record resets the whole pool each frame instead of the single command
        // buffer.
        cpi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
        cpi.queueFamilyIndex = family;
        vk_check(vkCreateCommandPool(device, &cpi, nullptr, &pool), "vkCreateCommandPool");
        VkCommandBufferAllocateInfo cai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        cai.commandPool = pool;
        cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        cai.commandBufferCount = 1;
        vk_check(vkAllocateCommandBuffers(device, &cai, &cb), "vkAllocateCommandBuffers");
        // Created unsignalled, so the first wait waits for the first submit.
        VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        vk_check(vkCreateFence(device, &fci, nullptr, &fence), "vkCreateFence");
    }

    // Waits for the device to go idle, then destroys objects before the memory and device they
    // depend on, the instance last.
    ~VulkanScene() {
        vkDeviceWaitIdle(device);
        vkDestroyFence(device, fence, nullptr);
        vkDestroyCommandPool(device, pool, nullptr);
        for (VkBuffer b : {vertices, offsets, indices}) vkDestroyBuffer(device, b, nullptr);
        vkDestroyPipeline(device, pipeline, nullptr);
        vkDestroyPipelineLayout(device, layout, nullptr);
        vkDestroyFramebuffer(device, framebuffer, nullptr);
        vkDestroyRenderPass(device, render_pass, nullptr);
        vkDestroyImageView(device, view, nullptr);
        vkDestroyImage(device, image, nullptr);
        for (VkDeviceMemory m : memories) vkFreeMemory(device, m, nullptr);
        vkDestroyDevice(device, nullptr);
        vkDestroyInstance(instance, nullptr);
    }

    // Records one frame: resets the pool, begins the render pass with a clear, binds the pipeline
    // and buffers once, then pushes a colour and issues one indexed draw per iteration.
    void record(std::int64_t draws, std::uint32_t instances) {
        vk_check(vkResetCommandPool(device, pool, 0), "vkResetCommandPool");
        VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vk_check(vkBeginCommandBuffer(cb, &bi), "vkBeginCommandBuffer");
        VkClearValue clear{};
        VkRenderPassBeginInfo rbi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
        rbi.renderPass = render_pass;
        rbi.framebuffer = framebuffer;
        rbi.renderArea = {{0, 0}, {target_size, target_size}};
        rbi.clearValueCount = 1;
        rbi.pClearValues = &clear;
        vkCmdBeginRenderPass(cb, &rbi, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        const VkBuffer vbs[2] = {vertices, offsets};
        const VkDeviceSize vb_offsets[2] = {0, 0};
        vkCmdBindVertexBuffers(cb, 0, 2, vbs, vb_offsets);
        vkCmdBindIndexBuffer(cb, indices, 0, VK_INDEX_TYPE_UINT16);
        for (std::int64_t i = 0; i < draws; ++i) {
            // The red channel cycles through sevenths, e.g. i = 3 gives about 0.43, so each draw
            // pushes a new value.
            const float colour[4] = {static_cast<float>(i % 7) / 7.0f, 0.5f, 0.25f, 1.0f};
            vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof colour, colour);
            // Six indices, instances instances, and first index, vertex offset and first instance
            // all 0, so every draw reads offsets 0 to instances - 1.
            vkCmdDrawIndexed(cb, 6, instances, 0, 0, 0);
        }
        vkCmdEndRenderPass(cb);
        vk_check(vkEndCommandBuffer(cb), "vkEndCommandBuffer");
    }

    // Submits the recorded frame and blocks without limit on the fence, then resets it so the next
    // frame can reuse it.
    void submit_and_wait() {
        VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
        si.commandBufferCount = 1;
        si.pCommandBuffers = &cb;
        vk_check(vkQueueSubmit(queue, 1, &si, fence), "vkQueueSubmit");
        vk_check(vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX), "vkWaitForFences");
        vk_check(vkResetFences(device, 1, &fence), "vkResetFences");
    }
};

// Vulkan frame benchmark; the arguments are the draw count and the instance count per draw.
void BM_VulkanFrame(benchmark::State& state) {
    // Built on the first run, before any snapshot, so its setup allocations never enter the
    // counts.
    static VulkanScene scene;  // one device for every run, as a client has
    const std::int64_t draws = state.range(0);
    const auto instances = static_cast<std::uint32_t>(state.range(1));
    // Warm-up runs for each argument set, since a new draw count can make allocations of its own
    // on its first frames.
    for (int i = 0; i < warm_up_frames; ++i) {
        scene.record(draws, instances);
        scene.submit_and_wait();
    }
    std::int64_t frames = 0;
    std::size_t recording = 0;
    const Counts before = Counts::now();
    for (auto _ : state) {
        // Reads only this thread's slot around record, which splits recording from submit and
        // wait.
        const std::size_t mine = g_slots[t_slot].count.load(std::memory_order_relaxed);
        scene.record(draws, instances);
        recording += g_slots[t_slot].count.load(std::memory_order_relaxed) - mine;
        scene.submit_and_wait();
        ++frames;
    }
    // frames equals the fixed 100 iterations set at registration.
    report(state, before, Counts::now(), frames, "Vulkan");
    // Of the frame thread's: those made while recording the command buffer.
    state.counters["recording_allocs_per_frame"] = static_cast<double>(recording) / static_cast<double>(frames);
    // The device name picked in the constructor becomes the row label.
    state.SetLabel(scene.name);
}

// ---- EGL + OpenGL ES 3 --------------------------------------------------------

const char* const gl_vertex_source = R"(#version 300 es
layout(location = 0) in vec2 pos;
layout(location = 1) in vec2 offset;
void main() { gl_Position = vec4(pos * 0.05 + offset, 0.0, 1.0); }
)";

// The draw colour comes from a uniform set before each draw, the GL counterpart of the Vulkan push
// constant.
const char* const gl_fragment_source = R"(#version 300 es
precision mediump float;
uniform vec4 colour;
out vec4 result;
void main() { result = colour; }
)";

// Owns one GL ES 3 context with no surface, drawing into its own framebuffer; EGL makes a context
// current on the calling thread, so draw and wait have to run on the thread that built the scene.
struct GlScene {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    GLuint program = 0, vao = 0, fbo = 0, colour_rb = 0;
    GLuint buffers[3] = {};
    GLint colour_at = -1;
    std::string name;

    // Compiles one shader and ends the run if it fails, without printing the info log.
    static GLuint compile(GLenum type, const char* source) {
        GLuint s = glCreateShader(type);
        glShaderSource(s, 1, &source, nullptr);
        glCompileShader(s);
        GLint ok = 0;
        glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
        if (!ok) fail("GLSL ES compile failed");
        return s;
    }

    GlScene() {
        auto get_platform_display =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (!get_platform_display) fail("no eglGetPlatformDisplayEXT");
        // Mesa's surfaceless platform needs no window system.
        display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) fail("no surfaceless EGL display");
        // PBUFFER_BIT is only part of the config match; no pbuffer is ever created.
        const EGLint config_attribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                                         EGL_NONE};
        EGLConfig config;
        EGLint configs = 0;
        if (!eglChooseConfig(display, config_attribs, &config, 1, &configs) || configs == 0) fail("no EGL config");
        eglBindAPI(EGL_OPENGL_ES_API);
        const EGLint context_attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
        context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attribs);
        if (context == EGL_NO_CONTEXT) fail("no GL ES 3 context");
        // Current with no surfaces, so all rendering goes to the framebuffer object made below.
        if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) fail("eglMakeCurrent");
        name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        std::fprintf(stderr, "GL ES renderer: %s\n", name.c_str());

        // Shaders are deleted once linked; the program keeps what it needs.
        program = glCreateProgram();
        GLuint vs = compile(GL_VERTEX_SHADER, gl_vertex_source), fs = compile(GL_FRAGMENT_SHADER, gl_fragment_source);
        glAttachShader(program, vs);
        glAttachShader(program, fs);
        glLinkProgram(program);
        GLint ok = 0;
        glGetProgramiv(program, GL_LINK_STATUS, &ok);
        if (!ok) fail("GLSL ES link failed");
        glDeleteShader(vs);
        glDeleteShader(fs);
        // Looked up once; draw only sets the value at this location.
        colour_at = glGetUniformLocation(program, "colour");

        // An RGBA8 256 by 256 renderbuffer as the only colour attachment; fbo stays bound for
        // every later frame.
        glGenRenderbuffers(1, &colour_rb);
        glBindRenderbuffer(GL_RENDERBUFFER, colour_rb);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, target_size, target_size);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour_rb);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) fail("framebuffer incomplete");

        // The vertex array object records the attribute setup and the element buffer binding, so
        // no draw needs to rebind anything.
        glGenVertexArrays(1, &vao);
        glBindVertexArray(vao);
        glGenBuffers(3, buffers);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        glBufferData(GL_ARRAY_BUFFER, sizeof quad_vertices, quad_vertices, GL_STATIC_DRAW);
        glEnableVertexAttribArray(0);
        // 8-byte stride, two floats per corner.
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
        glBufferData(GL_ARRAY_BUFFER, sizeof instance_offsets, instance_offsets.data(), GL_STATIC_DRAW);
        glEnableVertexAttribArray(1);
        glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
        // Divisor 1 moves attribute 1 to the next offset once per instance rather than per vertex.
        glVertexAttribDivisor(1, 1);
        // Bound while the vertex array object is bound, so that object keeps it.
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[2]);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof quad_indices, quad_indices, GL_STATIC_DRAW);
        glViewport(0, 0, target_size, target_size);
        // The program stays in use for every frame.
        glUseProgram(program);
    }

    // Deletes the GL objects while the context is still current, then releases the context and
    // terminates the display.
    ~GlScene() {
        glDeleteBuffers(3, buffers);
        glDeleteVertexArrays(1, &vao);
        glDeleteFramebuffers(1, &fbo);
        glDeleteRenderbuffers(1, &colour_rb);
        glDeleteProgram(program);
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(display, context);
        eglTerminate(display);
    }

    // Records one frame: a clear, then for each draw a uniform update and one indexed, instanced
    // draw; nothing here waits, that is left to wait.
    void draw(std::int64_t draws, GLsizei instances) {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        for (std::int64_t i = 0; i < draws; ++i) {
            glUniform4f(colour_at, static_cast<float>(i % 7) / 7.0f, 0.5f, 0.25f, 1.0f);
            // Six unsigned-short indices read from offset 0 of the bound element buffer.
            glDrawElementsInstanced(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, nullptr, instances);
        }
    }

    // Puts a fence after the frame's commands, flushes them and waits without limit for the GPU to
    // finish, then deletes the fence.
    static void wait() {
        GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, ~GLuint64(0));
        glDeleteSync(sync);
    }
};

// GL ES frame benchmark, with the same structure and arguments as the Vulkan one.
void BM_GlFrame(benchmark::State& state) {
    static GlScene scene;
    const std::int64_t draws = state.range(0);
    const auto instances = static_cast<GLsizei>(state.range(1));
    for (int i = 0; i < warm_up_frames; ++i) {
        scene.draw(draws, instances);
        GlScene::wait();
    }
    std::int64_t frames = 0;
    // Allocations this thread makes inside draw, kept apart from those in wait.
    std::size_t drawing = 0;
    const Counts before = Counts::now();
    for (auto _ : state) {
        const std::size_t mine = g_slots[t_slot].count.load(std::memory_order_relaxed);
        scene.draw(draws, instances);
        drawing += g_slots[t_slot].count.load(std::memory_order_relaxed) - mine;
        GlScene::wait();
        ++frames;
    }
    report(state, before, Counts::now(), frames, "GL ES");
    // Of the frame thread's: those made inside the clear and the draw calls.
    state.counters["draw_call_allocs_per_frame"] = static_cast<double>(drawing) / static_cast<double>(frames);
    // The renderer string read in the constructor becomes the row label.
    state.SetLabel(scene.name);
}

// Draws a frame, each of 4 instances; then 100 draws of 1 and of 64.
void frame_args(benchmark::internal::Benchmark* b) {
    // Four runs of 4 instances per draw with 1, 10, 100 and 1000 draws; with the next line that
    // makes six argument sets.
    for (int draws : {1, 10, 100, 1000}) b->Args({draws, 4});
    // Two more runs keep 100 draws but change the instance count to 1 and to 64, the largest the
    // offsets buffer holds.
    b->Args({100, 1})->Args({100, 64})->ArgNames({"draws", "instances"});
}

// Fixed at 100 iterations so each run averages over exactly 100 counted frames, shown in
// microseconds.
BENCHMARK(BM_VulkanFrame)->Apply(frame_args)->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GlFrame)->Apply(frame_args)->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // volatile keeps the malloc from being optimised away, so the main thread surely holds a
    // counting slot before report indexes by t_slot.
    void* volatile first = std::malloc(1);  // gives this thread its counting slot
    std::free(first);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
