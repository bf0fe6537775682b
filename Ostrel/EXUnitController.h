// The unit service: converts lengths and angles between units, names the units in the user's
// language and recognises typed unit words.
//
// Inside the editor lengths are metres and angles radians; the default display units (metre
// and degree at start) are what the user sees.  Unit names come from the string table
// "translate" of the bundle "OstrelResources" (the key itself when the table lacks it).
//
// Main thread only: the shared instance is created on first use without locking.
#pragma once

#include <cstdint>
#include <string>

enum EXUnit : int32_t {
    kEXUnitMeter = 0,
    kEXUnitDecimeter = 1,
    kEXUnitCentimeter = 2,
    kEXUnitMillimeter = 3,
    kEXUnitInch = 32,
    kEXUnitFoot = 33,  // 0.304801 m (the survey foot rounded), not 0.3048
    kEXUnitMile = 34,  // 1609 m, not 1609.344
    kEXUnitPixel = 64, // 0.0254 / dpi m
    kEXUnitPoint = 65, // 0.0254 / 72 m
    kEXUnitRadian = 128,
    kEXUnitDegree = 129,
    kEXUnitGrade = 130,
};

class EXUnitController {
public:
    // The one instance, created on first use.
    static EXUnitController& sharedUnitController();

    // --- conversions (a code outside the unit table gives 0, in either position)
    // `value` in `from` to `to`; pixels count at `dpi` pixels per inch (a dpi that is not
    // positive makes pixel conversions give 0, as for an unknown unit).
    double convertLength(double value, int32_t from, int32_t to, double dpi = 72.0) const;
    double convertAngle(double value, int32_t from, int32_t to) const;
    // From the default length unit to `unit`, and from `unit` to the default.
    double convertLength_toUnit(double value, int32_t unit) const;
    double convertLength_fromUnit(double value, int32_t unit) const;
    double convertAngle_toUnit(double value, int32_t unit) const;
    double convertAngle_fromUnit(double value, int32_t unit) const;
    // Default unit to metres / radians, and back.
    double convertLengthToInternalUnit(double value) const;
    double convertLengthFromInternalUnit(double value) const;
    double convertAngleToInternalUnit(double value) const;
    double convertAngleFromInternalUnit(double value) const;

    // --- names
    // The translated long name ("meter-long-unit", ...); a code outside the table gives the
    // translation of "m".
    std::string longUnitRepresentation(int32_t unit) const;
    // The translated short name ("meter-unit", ...); a code outside the table gives "".
    std::string shortUnitRepresentation(int32_t unit) const;
    // The first length unit (in the order 0, 1, 2, 3, 32, 33, 34, 64, 65) whose translated short
    // or long name equals `word` exactly; the default length unit when none does.
    int32_t lengthUnitFromString(const std::string& word) const;
    // The same over radian, degree, grade; the default angle unit when none matches.
    int32_t angleUnitFromString(const std::string& word) const;

    // --- main thread only
    int32_t defaultLengthUnit() const { return defaultLengthUnit_; }
    void setDefaultLengthUnit(int32_t unit) { defaultLengthUnit_ = unit; }
    int32_t defaultAngleUnit() const { return defaultAngleUnit_; }
    void setDefaultAngleUnit(int32_t unit) { defaultAngleUnit_ = unit; }

    EXUnitController() = default;

private:
    int32_t defaultLengthUnit_ = kEXUnitMeter;
    int32_t defaultAngleUnit_ = kEXUnitDegree;
};

// The text of `key` in the "translate" table of "OstrelResources"; `key` when there is none.
std::string ex_ostrelTranslate(const std::string& key);
