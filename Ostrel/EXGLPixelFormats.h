// Ready-made OpenGL pixel formats.  Each call returns a new format from its attribute list
// (the lists are given too, for callers that make their own variations).  A format returns
// null when no EGL configuration fits; the full-screen format is always null here, since
// there is no display to fill.
#pragma once

#include <memory>
#include <vector>

#include "platform/GLContext.h"

// No recovery; colour 24; alpha 8; depth 32.
std::vector<int> ex_acceleratedPixelFormatAttributes();
// The same, then double buffer.
std::vector<int> ex_acceleratedDoublePixelFormatAttributes();
// No recovery; float colour; colour 64; accelerated; closest policy.
std::vector<int> ex_acceleratedFloat32PixelFormatAttributes();
// Colour 24; alpha 8; depth 32; closest policy; the generic software renderer; offscreen.
std::vector<int> ex_softwarePixelFormatAttributes();
// No recovery; float colour; colour 128; closest policy; the generic software renderer;
// offscreen.
std::vector<int> ex_softwareFloatPixelFormatAttributes();
// Full screen on the main display; colour 24; alpha 8; depth 32; double buffer.
std::vector<int> ex_fullscreenPixelFormatAttributes();

std::shared_ptr<plat::GLPixelFormat> ex_acceleratedPixelFormat();
std::shared_ptr<plat::GLPixelFormat> ex_acceleratedDoublePixelFormat();
std::shared_ptr<plat::GLPixelFormat> ex_acceleratedFloat32PixelFormat();
std::shared_ptr<plat::GLPixelFormat> ex_softwarePixelFormat();
std::shared_ptr<plat::GLPixelFormat> ex_softwareFloatPixelFormat();
std::shared_ptr<plat::GLPixelFormat> ex_fullscreenPixelFormat();
