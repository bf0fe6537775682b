// Helpers on filter images and filters: the short forms of filter chains, the standard
// extent, adjustments, colour sampling and baking.
//
// No colour management is done: colour spaces are tags (EXColorSpace.h) and pixel values
// pass through unchanged.  Exceptions (EXException) carry the message as their name and an
// empty reason.  No state; any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/Bitmap.h"
#include "platform/FilterImage.h"
#include "platform/FilterImageFilters.h"
#include "platform/Image.h"

// --- filters
void ex_setInputImage(plat::Filter& filter, const plat::FilterImage& image);
plat::FilterImage ex_inputImage(const plat::Filter& filter);
plat::FilterImage ex_outputImage(const plat::Filter& filter);

// --- geometry
// The image itself when its extent starts at (0, 0); else moved by minus the extent's origin.
plat::FilterImage ex_imageWithStandardExtent(const plat::FilterImage& image);
// A quarter turn counter-clockwise / clockwise about the origin.
plat::FilterImage ex_imageByRotatingLeft(const plat::FilterImage& image);
plat::FilterImage ex_imageByRotatingRight(const plat::FilterImage& image);
// Uniform scale by maxSize / max(extent width, extent height) (also when that enlarges).
plat::FilterImage ex_imageByScalingToMaxSize(const plat::FilterImage& image, float maxSize);
// Cropped to the whole pixels inside the extent.
plat::FilterImage ex_imageByCroppingToIntegralInnerRect(const plat::FilterImage& image);
// "(origin:%f,%f size:%fx%f)" of the extent.
std::string ex_extentString(const plat::FilterImage& image);

// --- adjustments
plat::FilterImage ex_imageWithSaturation(const plat::FilterImage& image, float saturation);
plat::FilterImage ex_imageWithExposureDelta(const plat::FilterImage& image, float ev);
// Darkens towards the edges: a Gaussian gradient from white at the extent's centre to grey
// 1 - v, multiplied onto the image.  The result's extent is infinite (the gradient's).
plat::FilterImage ex_imageWithVignetting(const plat::FilterImage& image, float v);
// Clamped, blurred with the radius, cropped back to the image's extent.
plat::FilterImage ex_blurredImageWithRadius(const plat::FilterImage& image, float radius);
// White point of the black body at 6500 - (kelvin - 6500) (the temperature mirrored about
// 6500 K, so a higher temperature warms the picture).
plat::FilterImage ex_imageWithColorTemperature(const plat::FilterImage& image, float kelvin);
plat::FilterImage ex_imageWithAdjustedWhite(const plat::FilterImage& image, const plat::FilterColor& white);

// --- sampling
// Red, green, blue, alpha (colour divided by alpha when alpha > 0) of the pixel square at
// `point`, of the image blurred by `blurRadius` when above 0.  Zeros for an infinite extent
// or a point outside the extent.
void ex_getColorComps(const plat::FilterImage& image, float comps[4], plat::Point point, float blurRadius);
plat::FilterColor ex_colorAtPoint(const plat::FilterImage& image, plat::Point point, float blurRadius);
// The largest / smallest value of each component over the whole extent (zeros for an
// infinite or empty extent).
void ex_getMaximumColorComps(const plat::FilterImage& image, float comps[4]);
void ex_getMinimumColorComps(const plat::FilterImage& image, float comps[4]);

// --- baking into memory
// The image rendered once over its integral extent into memory of `format` and returned as a
// filter image over that memory (same extent).  Throws NSInvalidArgumentException for an
// extent of zero width or height, or an infinite one.
plat::FilterImage ex_bakedImage(const plat::FilterImage& image, plat::FilterPixelFormat format);
plat::FilterImage ex_bakedLinearFloatImage(const plat::FilterImage& image);
plat::FilterImage ex_bakedGenericFloatImage(const plat::FilterImage& image);
// Colour is not managed, so baking generic RGB and calling the result linear is the float bake.
plat::FilterImage ex_bakedImageByInterpretingGenericAsLinear(const plat::FilterImage& image);
// Every component quantised to 16 bits (steps of 1/65535), held in float memory, which keeps
// each 16-bit value exactly.
plat::FilterImage ex_baked16bitImage(const plat::FilterImage& image);
// A new float RGBA bitmap (16 x width bytes a row) of the extent.  Throws "cannot bake
// CIImage with infinite extent".
plat::BitmapRef ex_copyAsBakedFloatImage(const plat::FilterImage& image);
// A new 8-bit grey bitmap (width bytes a row) of the extent: (30 R + 59 G + 11 B) / 100.
// Throws NSInvalidArgumentException for an infinite extent.
plat::BitmapRef ex_bakedGrayImageRep(const plat::FilterImage& image);

// --- images and files
// An image of the extent's size holding the filter image as its one representation.
plat::ImageRef ex_getNSImage(const plat::FilterImage& image);
// Writes the whole extent as a picture file of type `uti` ("public.jpeg", "public.tiff",
// "public.png") at `dpi` dots per inch, through a temporary file renamed into place.  False
// (and the file untouched) when the type is unknown or has no Qt image writer installed
// (TIFF needs Qt's extra image-format plugins), the extent is infinite or empty, or the file
// cannot be written.
bool ex_writeAsImageFile(const plat::FilterImage& image, const std::string& path, const std::string& uti, double dpi);
bool ex_writeJpegFile(const plat::FilterImage& image, const std::string& path);
bool ex_writeTiffFile(const plat::FilterImage& image, const std::string& path);
