#include <cstdlib>
#include <cstring>
#include <link.h>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "objects.hpp"

namespace engine_rhi::detail {

std::shared_ptr<spdlog::logger> logger() {
    // The client registers "engine_rhi" with its filter before the GPU comes
    // up; tools and tests without that set-up get a plain stderr logger.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (auto l = spdlog::get("engine_rhi")) return l;
    return spdlog::stderr_color_mt("engine_rhi");
}

void fatal(const std::string& message) {
    auto l = logger();
    l->critical("{}", message);
    l->flush();
    std::exit(1);
}

Backends allowed_backends() {
    const char* v = std::getenv("QV_GPU_BACKEND");
    if (!v) return Backends::All;
    if (std::strcmp(v, "vulkan") == 0) return Backends::Vulkan;
    if (std::strcmp(v, "gl") == 0) return Backends::Gl;
    return Backends::All;
}

bool timestamps_forced_off() {
    const char* v = std::getenv("QV_GPU_TIMESTAMPS");
    return v && (std::strcmp(v, "off") == 0 || std::strcmp(v, "0") == 0);
}

void pin_loaded_libraries() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            // The main program has an empty name; the vDSO is not a file.
            if (info->dlpi_name && info->dlpi_name[0] == '/')
                static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
            return 0;
        },
        &names);
    // Outside the iteration, which holds the loader's lock.
    for (const auto& n : names) dlopen(n.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace engine_rhi::detail
