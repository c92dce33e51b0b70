#pragma once
// The native window and its GL device, shared by the programs that show a
// window: a borderless GLFW window with an OpenGL 3.3 core context, tried on
// the hardware driver first and then on Mesa's software rasteriser, and the
// GL entry points the programs call themselves. The programs keep their own
// titles, sizes, logs and event loops.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct GLFWwindow;

namespace drovane::window_kit {

// The few GL entry points a shell calls itself; the toolkit's renderer loads
// its own.
struct GlCalls {
  void (*Viewport)(int, int, int, int) = nullptr;
  void (*ClearColor)(float, float, float, float) = nullptr;
  void (*Clear)(unsigned) = nullptr;
  const unsigned char* (*GetString)(unsigned) = nullptr;
  void (*GetIntegerv)(unsigned, int*) = nullptr;
  void (*GenTextures)(int, unsigned*) = nullptr;
  void (*DeleteTextures)(int, const unsigned*) = nullptr;
  void (*BindTexture)(unsigned, unsigned) = nullptr;
  void (*TexParameteri)(unsigned, unsigned, int) = nullptr;
  void (*PixelStorei)(unsigned, int) = nullptr;
  void (*TexImage2D)(unsigned, int, int, int, int, int, unsigned, unsigned, const void*) = nullptr;
  // Needs a current context; false when one is missing.
  bool load();
  // Clears the whole framebuffer of `width` × `height` to the colour.
  void clear(int width, int height, float r, float g, float b) const;
};

// Installs the error callback that remembers GLFW's last error text; call it
// before glfwInit.
void remember_glfw_errors();
// "text (0xcode)" of the last GLFW error since the last clear.
const std::string& last_glfw_error();
void clear_glfw_error();

struct GlWindowSpec {
  const char* title = "";
  int width = 0;
  int height = 0;
  bool resizable = false;
  // Put before every device line: the GPU interface's name and a blank, or
  // nothing.
  std::string log_prefix;
  std::function<void(std::string_view line)> log;
  // Runs once, just before the switch to the software rasteriser changes the
  // environment: no other thread may read it from then on, so the caller
  // joins any thread that could.
  std::function<void()> before_software_fallback;
};

struct GlWindow {
  GLFWwindow* window = nullptr;  // hidden, borderless, its context current
  GlCalls gl;
  int max_texture = 16384;  // the largest 2-D texture side
};

// Tries the device backends in the product's order: Metal, DX12 and Vulkan
// do not exist here and are logged as failed, so the log reads the same on
// every platform; then GL on the hardware driver and on the software
// rasteriser, one log line per failed try and one for the success. Nothing
// when no try gave a device (the caller stops the process).
std::optional<GlWindow> create_gl_window(const GlWindowSpec& spec);

// The toolkit's font atlas as a one-byte-per-texel texture: the atlas is
// coverage only (white glyphs), and the texture's swizzle hands the
// renderer's shader the same white colour with that alpha as a four-byte
// texture would. Replaces the toolkit's own upload and `texture` (0: none);
// the atlas drops its pixels once they are on the GPU.
void upload_font_texture(const GlCalls& gl, unsigned& texture);

}  // namespace drovane::window_kit
