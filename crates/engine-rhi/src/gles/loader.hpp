/*
 * Lists, as X-macros, the EGL calls, the core GL ES calls and the optional GL ES extension calls
 * the back end uses, and expands each list into a table of function pointers that start out null.
 * load_egl fills the one Egl table of the process. load_gl then fills a Gl table from whatever
 * context is current, so a context must first have been created and made current through the Egl
 * table. A missing core GL call makes load_gl fail, while a missing extension call only leaves its
 * pointer null, so callers test those pointers before calling them.
 */
#pragma once

// EGL and OpenGL ES entry points, resolved at run time from the system's
// libEGL: without it the GL back end offers no adapter and the process still
// starts. Every call of the back end goes through these tables.

#include <string>

// With these two set to 0 the Khronos headers declare only the PFN...PROC pointer types and leave
// out the function prototypes, so nothing here can call eglFoo or glFoo by name and link against
// the libraries; every call has to go through an Egl or Gl table. They take effect only because
// they come before the includes.
#define EGL_EGL_PROTOTYPES 0
#define GL_GLES_PROTOTYPES 0
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>

namespace engine_rhi::gles {

// Each entry pairs a pointer type from the EGL headers with a member name, the EGL function's name
// without its egl prefix: PFNEGLMAKECURRENTPROC with MakeCurrent stands for eglMakeCurrent. The
// list is expanded with a caller-supplied X, so one added line gives the Egl struct one more
// field. GetProcAddress is an entry like the rest and starts out null too.
#define QV_EGL_FUNCTIONS(X)                                        \
    X(PFNEGLGETPROCADDRESSPROC, GetProcAddress)                    \
    X(PFNEGLGETPLATFORMDISPLAYPROC, GetPlatformDisplay)            \
    X(PFNEGLINITIALIZEPROC, Initialize)                            \
    X(PFNEGLTERMINATEPROC, Terminate)                              \
    X(PFNEGLQUERYSTRINGPROC, QueryString)                          \
    X(PFNEGLCHOOSECONFIGPROC, ChooseConfig)                        \
    X(PFNEGLGETCONFIGATTRIBPROC, GetConfigAttrib)                  \
    X(PFNEGLBINDAPIPROC, BindAPI)                                  \
    X(PFNEGLCREATECONTEXTPROC, CreateContext)                      \
    X(PFNEGLDESTROYCONTEXTPROC, DestroyContext)                    \
    X(PFNEGLMAKECURRENTPROC, MakeCurrent)                          \
    X(PFNEGLGETCURRENTCONTEXTPROC, GetCurrentContext)              \
    X(PFNEGLCREATEPLATFORMWINDOWSURFACEPROC, CreatePlatformWindowSurface) \
    X(PFNEGLDESTROYSURFACEPROC, DestroySurface)                    \
    X(PFNEGLSWAPBUFFERSPROC, SwapBuffers)                          \
    X(PFNEGLSWAPINTERVALPROC, SwapInterval)                        \
    X(PFNEGLGETERRORPROC, GetError)                                \
    X(PFNEGLQUERYSURFACEPROC, QuerySurface)                        \
    X(PFNEGLRELEASETHREADPROC, ReleaseThread)

// Core GL ES calls, named like the EGL ones but without the gl prefix. Several are core only from
// GL ES 3.1 or 3.2, such as the per-attachment Enablei, BlendFuncSeparatei and ColorMaski and the
// separate vertex format calls. Every entry here counts as core, so a context that lacks any one
// of them makes load_gl fail and name it. GetError appears in both lists; the two members live in
// different structs and do not clash.
#define QV_GL_FUNCTIONS(X)                                                             \
    X(PFNGLACTIVETEXTUREPROC, ActiveTexture)                                           \
    X(PFNGLATTACHSHADERPROC, AttachShader)                                             \
    X(PFNGLBINDBUFFERPROC, BindBuffer)                                                 \
    X(PFNGLBINDBUFFERRANGEPROC, BindBufferRange)                                       \
    X(PFNGLBINDFRAMEBUFFERPROC, BindFramebuffer)                                       \
    X(PFNGLBINDSAMPLERPROC, BindSampler)                                               \
    X(PFNGLBINDTEXTUREPROC, BindTexture)                                               \
    X(PFNGLBINDVERTEXARRAYPROC, BindVertexArray)                                       \
    X(PFNGLBINDVERTEXBUFFERPROC, BindVertexBuffer)                                     \
    X(PFNGLBLENDCOLORPROC, BlendColor)                                                 \
    X(PFNGLBLENDEQUATIONSEPARATEIPROC, BlendEquationSeparatei)                         \
    X(PFNGLBLENDFUNCSEPARATEIPROC, BlendFuncSeparatei)                                 \
    X(PFNGLBLITFRAMEBUFFERPROC, BlitFramebuffer)                                       \
    X(PFNGLBUFFERDATAPROC, BufferData)                                                 \
    X(PFNGLBUFFERSUBDATAPROC, BufferSubData)                                           \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, CheckFramebufferStatus)                         \
    X(PFNGLCLEARBUFFERFVPROC, ClearBufferfv)                                           \
    X(PFNGLCLIENTWAITSYNCPROC, ClientWaitSync)                                         \
    X(PFNGLCOLORMASKIPROC, ColorMaski)                                                 \
    X(PFNGLCOMPILESHADERPROC, CompileShader)                                           \
    X(PFNGLCOPYBUFFERSUBDATAPROC, CopyBufferSubData)                                   \
    X(PFNGLCREATEPROGRAMPROC, CreateProgram)                                           \
    X(PFNGLCREATESHADERPROC, CreateShader)                                             \
    X(PFNGLCULLFACEPROC, CullFace)                                                     \
    X(PFNGLDEBUGMESSAGECALLBACKPROC, DebugMessageCallback)                             \
    X(PFNGLDEBUGMESSAGECONTROLPROC, DebugMessageControl)                               \
    X(PFNGLDELETEBUFFERSPROC, DeleteBuffers)                                           \
    X(PFNGLDELETEFRAMEBUFFERSPROC, DeleteFramebuffers)                                 \
    X(PFNGLDELETEPROGRAMPROC, DeleteProgram)                                           \
    X(PFNGLDELETEQUERIESPROC, DeleteQueries)                                           \
    X(PFNGLDELETESAMPLERSPROC, DeleteSamplers)                                         \
    X(PFNGLDELETESHADERPROC, DeleteShader)                                             \
    X(PFNGLDELETESYNCPROC, DeleteSync)                                                 \
    X(PFNGLDELETETEXTURESPROC, DeleteTextures)                                         \
    X(PFNGLDELETEVERTEXARRAYSPROC, DeleteVertexArrays)                                 \
    X(PFNGLDEPTHFUNCPROC, DepthFunc)                                                   \
    X(PFNGLDEPTHMASKPROC, DepthMask)                                                   \
    X(PFNGLDEPTHRANGEFPROC, DepthRangef)                                               \
    X(PFNGLDISABLEPROC, Disable)                                                       \
    X(PFNGLDISABLEIPROC, Disablei)                                                     \
    X(PFNGLDRAWARRAYSINSTANCEDPROC, DrawArraysInstanced)                               \
    X(PFNGLDRAWBUFFERSPROC, DrawBuffers)                                               \
    X(PFNGLDRAWELEMENTSINSTANCEDBASEVERTEXPROC, DrawElementsInstancedBaseVertex)       \
    X(PFNGLENABLEPROC, Enable)                                                         \
    X(PFNGLENABLEIPROC, Enablei)                                                       \
    X(PFNGLENABLEVERTEXATTRIBARRAYPROC, EnableVertexAttribArray)                       \
    X(PFNGLFENCESYNCPROC, FenceSync)                                                   \
    X(PFNGLFINISHPROC, Finish)                                                         \
    X(PFNGLFLUSHPROC, Flush)                                                           \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, FramebufferTexture2D)                             \
    X(PFNGLFRAMEBUFFERTEXTURELAYERPROC, FramebufferTextureLayer)                       \
    X(PFNGLFRONTFACEPROC, FrontFace)                                                   \
    X(PFNGLGENBUFFERSPROC, GenBuffers)                                                 \
    X(PFNGLGENFRAMEBUFFERSPROC, GenFramebuffers)                                       \
    X(PFNGLGENQUERIESPROC, GenQueries)                                                 \
    X(PFNGLGENSAMPLERSPROC, GenSamplers)                                               \
    X(PFNGLGENTEXTURESPROC, GenTextures)                                               \
    X(PFNGLGENVERTEXARRAYSPROC, GenVertexArrays)                                       \
    X(PFNGLGETERRORPROC, GetError)                                                     \
    X(PFNGLGETINTEGERVPROC, GetIntegerv)                                               \
    X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog)                                   \
    X(PFNGLGETPROGRAMIVPROC, GetProgramiv)                                             \
    X(PFNGLGETQUERYOBJECTUIVPROC, GetQueryObjectuiv)                                   \
    X(PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog)                                     \
    X(PFNGLGETSHADERIVPROC, GetShaderiv)                                               \
    X(PFNGLGETSTRINGPROC, GetString)                                                   \
    X(PFNGLGETSTRINGIPROC, GetStringi)                                                 \
    X(PFNGLGETUNIFORMLOCATIONPROC, GetUniformLocation)                                 \
    X(PFNGLINVALIDATEFRAMEBUFFERPROC, InvalidateFramebuffer)                           \
    X(PFNGLLINKPROGRAMPROC, LinkProgram)                                               \
    X(PFNGLMAPBUFFERRANGEPROC, MapBufferRange)                                         \
    X(PFNGLOBJECTLABELPROC, ObjectLabel)                                               \
    X(PFNGLPIXELSTOREIPROC, PixelStorei)                                               \
    X(PFNGLPOLYGONOFFSETPROC, PolygonOffset)                                           \
    X(PFNGLREADBUFFERPROC, ReadBuffer)                                                 \
    X(PFNGLREADPIXELSPROC, ReadPixels)                                                 \
    X(PFNGLSAMPLEMASKIPROC, SampleMaski)                                               \
    X(PFNGLSAMPLERPARAMETERFPROC, SamplerParameterf)                                   \
    X(PFNGLSAMPLERPARAMETERIPROC, SamplerParameteri)                                   \
    X(PFNGLSCISSORPROC, Scissor)                                                       \
    X(PFNGLSHADERSOURCEPROC, ShaderSource)                                             \
    X(PFNGLTEXPARAMETERIPROC, TexParameteri)                                           \
    X(PFNGLTEXSTORAGE2DPROC, TexStorage2D)                                             \
    X(PFNGLTEXSTORAGE2DMULTISAMPLEPROC, TexStorage2DMultisample)                       \
    X(PFNGLTEXSTORAGE3DPROC, TexStorage3D)                                             \
    X(PFNGLTEXSUBIMAGE2DPROC, TexSubImage2D)                                           \
    X(PFNGLTEXSUBIMAGE3DPROC, TexSubImage3D)                                           \
    X(PFNGLUNIFORM1IPROC, Uniform1i)                                                   \
    X(PFNGLUNMAPBUFFERPROC, UnmapBuffer)                                               \
    X(PFNGLUSEPROGRAMPROC, UseProgram)                                                 \
    X(PFNGLVERTEXATTRIBBINDINGPROC, VertexAttribBinding)                               \
    X(PFNGLVERTEXATTRIBFORMATPROC, VertexAttribFormat)                                 \
    X(PFNGLVERTEXATTRIBIFORMATPROC, VertexAttribIFormat)                               \
    X(PFNGLVERTEXBINDINGDIVISORPROC, VertexBindingDivisor)                             \
    X(PFNGLVIEWPORTPROC, Viewport)

// Extensions: null when the context lacks them.
#define QV_GL_EXTENSION_FUNCTIONS(X)                                                                    \
    X(PFNGLCLIPCONTROLEXTPROC, ClipControlEXT)                                                          \
    X(PFNGLDRAWARRAYSINSTANCEDBASEINSTANCEEXTPROC, DrawArraysInstancedBaseInstanceEXT)                  \
    X(PFNGLDRAWELEMENTSINSTANCEDBASEVERTEXBASEINSTANCEEXTPROC, DrawElementsInstancedBaseVertexBaseInstanceEXT) \
    X(PFNGLPOLYGONOFFSETCLAMPEXTPROC, PolygonOffsetClampEXT)                                            \
    X(PFNGLQUERYCOUNTEREXTPROC, QueryCounterEXT)                                                        \
    X(PFNGLGETQUERYOBJECTUI64VEXTPROC, GetQueryObjectui64vEXT)

// Every member is one EGL call from QV_EGL_FUNCTIONS. A table that was never filled holds only
// null pointers, so nothing can be called through it until load_egl has filled it.
struct Egl {
// QV_DECLARE exists only between this line and the #undef, so the same name can be defined again
// for Gl below, and nothing is left behind for files that include this header.
#define QV_DECLARE(type, name) type name = nullptr;
    QV_EGL_FUNCTIONS(QV_DECLARE)
#undef QV_DECLARE
};

// Core and extension calls share one table; the two lists differ only in that load_gl fails on a
// missing core entry but leaves a missing extension entry null. The table reflects the context
// that was current when load_gl filled it.
struct Gl {
// Core members come first and extension members after them, in list order.
#define QV_DECLARE(type, name) type name = nullptr;
    QV_GL_FUNCTIONS(QV_DECLARE)
    QV_GL_EXTENSION_FUNCTIONS(QV_DECLARE)
#undef QV_DECLARE
};

// The process's EGL entry points, loaded once; null when libEGL.so.1 (or an
// entry point the back end needs) is missing, with the reason in `error`.
const Egl* load_egl(std::string* error);

// The GL ES entry points as the current context offers them; false (with the
// name of the first one missing) when a core one is absent.
bool load_gl(const Egl& egl, Gl& gl, std::string* missing);

}  // namespace engine_rhi::gles
