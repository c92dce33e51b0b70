/*
 * Creates a hidden, undecorated GLFW window with an OpenGL 3.3 core context, trying once as the
 * system chooses and once with software rendering forced, and logs every attempt through the
 * spec's log callback. GLFW errors are captured into one string, which is cleared before each
 * create so a failure line carries that attempt's reason. GlCalls holds GL entry points resolved
 * through GLFW once the new context is current, and the font upload uses them to turn the
 * toolkit's one-byte atlas into a texture.
 */
#include "drovane/window_kit/gl_window.h"

#define GLFW_INCLUDE_NONE
#include <imgui.h>

#include <cstdint>
#include <cstdlib>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>

namespace drovane::window_kit {
namespace {

constexpr unsigned kGlColorBufferBit = 0x4000;
constexpr unsigned kGlRenderer = 0x1F01;
constexpr unsigned kGlMaxTextureSize = 0x0D33;
constexpr unsigned kGlTexture2D = 0x0DE1;
constexpr unsigned kGlTextureMinFilter = 0x2801, kGlTextureMagFilter = 0x2800, kGlLinear = 0x2601;
constexpr unsigned kGlTextureSwizzleR = 0x8E42, kGlTextureSwizzleG = 0x8E43, kGlTextureSwizzleB = 0x8E44,
                   kGlTextureSwizzleA = 0x8E45;
constexpr int kGlOne = 1, kGlRed = 0x1903, kGlR8 = 0x8229;
constexpr unsigned kGlUnsignedByte = 0x1401, kGlUnpackAlignment = 0x0CF5, kGlUnpackRowLength = 0x0CF2;

// Written only by on_glfw_error, so it stays empty unless remember_glfw_errors has installed that
// callback.
std::string g_last_glfw_error;
void on_glfw_error(int code, const char* text) {
  // A null text gives an empty message; the code follows in hex, so code 26 appears as "(0x1a)".
  g_last_glfw_error = fmt::format("{} (0x{:x})", text ? text : "", code);
}

template <class F>
void load_fn(F& f, const char* name) {
  // A name the current context cannot resolve leaves the pointer null, which load then reports.
  f = reinterpret_cast<F>(glfwGetProcAddress(name));
}

}  // namespace

bool GlCalls::load() {
  load_fn(Viewport, "glViewport");
  load_fn(ClearColor, "glClearColor");
  load_fn(Clear, "glClear");
  load_fn(GetString, "glGetString");
  load_fn(GetIntegerv, "glGetIntegerv");
  load_fn(GenTextures, "glGenTextures");
  load_fn(DeleteTextures, "glDeleteTextures");
  load_fn(BindTexture, "glBindTexture");
  load_fn(TexParameteri, "glTexParameteri");
  load_fn(PixelStorei, "glPixelStorei");
  load_fn(TexImage2D, "glTexImage2D");
  // True only when every one of the eleven entry points resolved.
  return Viewport && ClearColor && Clear && GetString && GetIntegerv && GenTextures && DeleteTextures && BindTexture &&
         TexParameteri && PixelStorei && TexImage2D;
}

void GlCalls::clear(int width, int height, float r, float g, float b) const {
  Viewport(0, 0, width, height);
  ClearColor(r, g, b, 1.0f);
  Clear(kGlColorBufferBit);
}

void remember_glfw_errors() { glfwSetErrorCallback(on_glfw_error); }
const std::string& last_glfw_error() { return g_last_glfw_error; }
void clear_glfw_error() { g_last_glfw_error.clear(); }

std::optional<GlWindow> create_gl_window(const GlWindowSpec& spec) {
  auto log = [&](const std::string& line) {
    if (spec.log) spec.log(spec.log_prefix + line);
  };
  for (const char* label : {"Metal", "DX12", "Vulkan"})
    log(fmt::format("{} device 생성 실패(fallback=false): 이 시스템에 없는 백엔드", label));
  constexpr const char* kLabel = "GL";
  // Two attempts, the second with software rendering forced; the variable is never unset, so it
  // stays set for the rest of the process.
  for (bool fallback : {false, true}) {
    // Mesa's software rasteriser. Other threads may read the environment, so
    // the caller makes sure none runs when it changes.
    if (fallback) {
      if (spec.before_software_fallback) spec.before_software_fallback();
      setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    }
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_SRGB_CAPABLE, GLFW_FALSE);  // colours go out unchanged
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, spec.resizable ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, GLFW_TRUE);
    // Cleared so that a failed create logs this call's error, not one left over from earlier.
    clear_glfw_error();
    GLFWwindow* w = glfwCreateWindow(spec.width, spec.height, spec.title, nullptr, nullptr);
    if (!w) {
      log(fmt::format("{} device 생성 실패(fallback={}): {}", kLabel, fallback, last_glfw_error()));
      continue;
    }
    // Must come before load, since GLFW resolves GL functions for the context that is current.
    glfwMakeContextCurrent(w);
    GlWindow out;
    if (!out.gl.load()) {
      log(fmt::format("{} device 생성 실패(fallback={}): GL 함수 없음", kLabel, fallback));
      glfwDestroyWindow(w);
      continue;
    }
    // A renderer name containing llvmpipe or softpipe is logged as type Cpu, and anything else as
    // Other.
    const char* renderer = reinterpret_cast<const char*>(out.gl.GetString(kGlRenderer));
    std::string name = renderer ? renderer : "?";
    bool software = name.find("llvmpipe") != std::string::npos || name.find("softpipe") != std::string::npos;
    log(fmt::format("{} 성공: {} type={} backend=Gl fallback={}", kLabel, name, software ? "Cpu" : "Other", fallback));
    out.gl.GetIntegerv(kGlMaxTextureSize, &out.max_texture);
    // A query that leaves zero or a negative value falls back to 4096.
    if (out.max_texture <= 0) out.max_texture = 4096;
    out.window = w;
    return out;
  }
  return std::nullopt;
}

void upload_font_texture(const GlCalls& gl, unsigned& texture) {
  // The backend's own font texture is dropped so the toolkit draws only from the one made here,
  // and any earlier texture of ours is deleted first.
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  if (texture) gl.DeleteTextures(1, &texture);
  texture = 0;
  ImGuiIO& io = ImGui::GetIO();
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
  gl.GenTextures(1, &texture);
  gl.BindTexture(kGlTexture2D, texture);
  gl.TexParameteri(kGlTexture2D, kGlTextureMinFilter, kGlLinear);
  gl.TexParameteri(kGlTexture2D, kGlTextureMagFilter, kGlLinear);
  // One byte per pixel reads as white with that byte as alpha, so glyphs draw as they would from a
  // white RGBA atlas at a quarter of the memory.
  gl.TexParameteri(kGlTexture2D, kGlTextureSwizzleR, kGlOne);
  gl.TexParameteri(kGlTexture2D, kGlTextureSwizzleG, kGlOne);
  gl.TexParameteri(kGlTexture2D, kGlTextureSwizzleB, kGlOne);
  gl.TexParameteri(kGlTexture2D, kGlTextureSwizzleA, kGlRed);
  gl.PixelStorei(kGlUnpackRowLength, 0);
  // Rows of single bytes need not be a multiple of four long, as in a 513-pixel-wide atlas; the
  // default of 4 is restored after the upload.
  gl.PixelStorei(kGlUnpackAlignment, 1);
  gl.TexImage2D(kGlTexture2D, 0, kGlR8, w, h, 0, kGlRed, kGlUnsignedByte, pixels);
  gl.PixelStorei(kGlUnpackAlignment, 4);
  gl.BindTexture(kGlTexture2D, 0);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(texture)));
  io.Fonts->ClearTexData();
}

}  // namespace drovane::window_kit
