/*
 * Builds zero-terminated attribute lists for several kinds of OpenGL pixel format and passes each
 * to GLPixelFormat::create. Every format function takes its list from the matching list function,
 * so a change to a list also changes the format. Nothing is cached: each call builds a new list
 * and asks for a new format.
 */
#include "Ostrel/EXGLPixelFormats.h"

using namespace plat;

namespace {
// The display mask of the main (and only) display.
constexpr int kMainDisplayMask = 1;
}  // namespace

std::vector<int> ex_acceleratedPixelFormatAttributes() {
    // Size attributes are followed at once by their value, while flags such as kGLPFANoRecovery
    // stand alone. Keep each pair together when editing, and keep the 0 last, as it ends the list.
    return {kGLPFANoRecovery, kGLPFAColorSize, 24, kGLPFAAlphaSize, 8, kGLPFADepthSize, 32, 0};
}

std::vector<int> ex_acceleratedDoublePixelFormatAttributes() {
    return {kGLPFANoRecovery, kGLPFAColorSize, 24, kGLPFAAlphaSize, 8, kGLPFADepthSize, 32, kGLPFADoubleBuffer, 0};
}

std::vector<int> ex_acceleratedFloat32PixelFormatAttributes() {
    return {kGLPFANoRecovery, kGLPFAColorFloat, kGLPFAColorSize, 64, kGLPFAAccelerated, kGLPFAClosestPolicy, 0};
}

std::vector<int> ex_softwarePixelFormatAttributes() {
    // kGLPFARendererID takes the next entry as its value, which ties the request to that one
    // renderer.
    return {kGLPFAColorSize, 24, kGLPFAAlphaSize, 8, kGLPFADepthSize, 32, kGLPFAClosestPolicy,
            kGLPFARendererID, kGLRendererGenericFloatID, kGLPFAOffScreen, 0};
}

std::vector<int> ex_softwareFloatPixelFormatAttributes() {
    return {kGLPFANoRecovery, kGLPFAColorFloat, kGLPFAColorSize, 128, kGLPFAClosestPolicy,
            kGLPFARendererID, kGLRendererGenericFloatID, kGLPFAOffScreen, 0};
}

std::vector<int> ex_fullscreenPixelFormatAttributes() {
    // Here the screen mask is also a pair, with kMainDisplayMask as its value.
    return {kGLPFAFullScreen, kGLPFAScreenMask, kMainDisplayMask, kGLPFAColorSize, 24, kGLPFAAlphaSize, 8,
            kGLPFADepthSize, 32, kGLPFADoubleBuffer, 0};
}

std::shared_ptr<GLPixelFormat> ex_acceleratedPixelFormat() { return GLPixelFormat::create(ex_acceleratedPixelFormatAttributes()); }
std::shared_ptr<GLPixelFormat> ex_acceleratedDoublePixelFormat() {
    return GLPixelFormat::create(ex_acceleratedDoublePixelFormatAttributes());
}
std::shared_ptr<GLPixelFormat> ex_acceleratedFloat32PixelFormat() {
    return GLPixelFormat::create(ex_acceleratedFloat32PixelFormatAttributes());
}
std::shared_ptr<GLPixelFormat> ex_softwarePixelFormat() { return GLPixelFormat::create(ex_softwarePixelFormatAttributes()); }
std::shared_ptr<GLPixelFormat> ex_softwareFloatPixelFormat() {
    return GLPixelFormat::create(ex_softwareFloatPixelFormatAttributes());
}
std::shared_ptr<GLPixelFormat> ex_fullscreenPixelFormat() { return GLPixelFormat::create(ex_fullscreenPixelFormatAttributes()); }
