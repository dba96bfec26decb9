#pragma once

// Test support for the overlay's tests and for the client's end-to-end tests
// that look at the overlay's text.

#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

namespace editor_test {

// The text of every GUI frame, captured through the GUI's own logging of
// what it renders (one line per text row, separators as dashes): each frame
// logs "to the clipboard", and the clipboard hook keeps the text.
class TextCapture {
public:
    explicit TextCapture(ImGuiContext* ctx) : ctx_(ctx) {
        ImGuiIO& io = ImGui::GetIO();
        saved_fn_ = io.SetClipboardTextFn;
        saved_data_ = io.ClipboardUserData;
        io.SetClipboardTextFn = [](void* self, const char* text) { static_cast<TextCapture*>(self)->text = text; };
        io.ClipboardUserData = this;
        ImGuiContextHook begin;
        begin.Type = ImGuiContextHookType_NewFramePost;
        begin.Callback = [](ImGuiContext*, ImGuiContextHook*) { ImGui::LogToClipboard(); };
        hook_ = ImGui::AddContextHook(ctx, &begin);
    }
    ~TextCapture() {
        ImGui::RemoveContextHook(ctx_, hook_);
        ImGuiIO& io = ImGui::GetIO();
        io.SetClipboardTextFn = saved_fn_;
        io.ClipboardUserData = saved_data_;
    }
    TextCapture(const TextCapture&) = delete;
    TextCapture& operator=(const TextCapture&) = delete;

    // The captured lines, without surrounding blanks, empty lines dropped.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
            std::size_t first = line.find_first_not_of(' ');
            if (first != std::string::npos) out.push_back(line.substr(first));
            start = end + 1;
        }
        return out;
    }
    std::string text;

private:
    ImGuiContext* ctx_;
    ImGuiID hook_ = 0;
    void (*saved_fn_)(void*, const char*) = nullptr;
    void* saved_data_ = nullptr;
};

}  // namespace editor_test
