// Image properties: the size of an image file or image data and its TIFF and Exif metadata, as
// a dictionary in the layout of the platform's image-metadata reader:
//
//   "PixelWidth", "PixelHeight"      integers
//   "{TIFF}"   Make, Model, Software, DateTime (texts), Orientation (integer)
//   "{Exif}"   ExposureTime, FNumber, FocalLength (numbers), ISOSpeedRatings (list of integers),
//              FocalLenIn35mmFilm (integer), DateTimeOriginal, DateTimeDigitized,
//              BodySerialNumber, LensMake, LensModel, LensSerialNumber (texts),
//              LensSpecification (list of numbers)
//   "{ExifAux}" SerialNumber (the body serial number), LensModel, LensSerialNumber (texts)
//
// A dictionary holds only the fields the image carries; the three metadata dictionaries are
// left out when empty.  Metadata is read from JPEG (APP1 "Exif") and TIFF files; other formats
// give the size alone.
//
// No state: any thread.
#pragma once

#include <QVariantMap>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The properties of the first image of the file; nullopt when it cannot be read as an image.
std::optional<QVariantMap> ex_imagePropertiesOfFile(const std::string& path);

// The properties of the first image in `data`.  `typeHint` is a type identifier
// ("public.jpeg", "public.png", "public.tiff", ...) or "": the format is recognised from the
// content first, and the hint is tried when that fails.  nullopt when the data is no image.
std::optional<QVariantMap> ex_imagePropertiesOfData(const std::vector<uint8_t>& data,
                                                    const std::string& typeHint = {});
