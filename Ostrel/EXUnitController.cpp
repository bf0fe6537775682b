/*
 * Converts lengths and angles between units and maps unit codes to translated names and back. Each
 * conversion takes two steps through a base unit, metres or radians, and the shorter conversion
 * methods only fill in a default or internal unit. Names come from two constant tables whose keys
 * go through ex_ostrelTranslate(), and the parsers compare a typed word with a list of those
 * translations built once.
 */
#include "Ostrel/EXUnitController.h"

#include "platform/Bundle.h"

#include <array>
#include <cmath>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kMetresPerInch = 0.0254;

struct UnitRow {
    int32_t code;
    const char* shortKey;
    const char* longKey;
};

// Row order is the search order of lengthUnitFromString(), so when two units translate to the same
// word the earlier row wins.
constexpr std::array<UnitRow, 9> kLengthUnits = {{
    {kEXUnitMeter, "meter-unit", "meter-long-unit"},
    {kEXUnitDecimeter, "decimeter-unit", "decimeter-long-unit"},
    {kEXUnitCentimeter, "centimeter-unit", "centimeter-long-unit"},
    {kEXUnitMillimeter, "millimeter-unit", "millimeter-long-unit"},
    {kEXUnitInch, "inch-unit", "inch-long-unit"},
    {kEXUnitFoot, "foot-unit", "foot-long-unit"},
    {kEXUnitMile, "mile-unit", "mile-long-unit"},
    {kEXUnitPixel, "pixel-unit", "pixel-long-unit"},
    {kEXUnitPoint, "point-unit", "point-long-unit"},
}};

constexpr std::array<UnitRow, 3> kAngleUnits = {{
    {kEXUnitRadian, "radian-unit", "radian-long-unit"},
    {kEXUnitDegree, "degree-unit", "degree-long-unit"},
    {kEXUnitGrade, "grade-unit", "grade-long-unit"},
}};

const UnitRow* findRow(int32_t code) {
    for (const auto& r : kLengthUnits)
        if (r.code == code)
            return &r;
    for (const auto& r : kAngleUnits)
        if (r.code == code)
            return &r;
    return nullptr;
}

// The translated short and long name of every unit, built once.
struct WordList {
    int32_t code;
    std::string shortName, longName;
};

// The words are translated on the first call and then kept, so a later change of language does not
// reach the parsers. Lengths must go in before angles, because lengthUnitFromString() stops at the
// first angle code.
const std::vector<WordList>& wordLists() {
    static const std::vector<WordList> lists = [] {
        std::vector<WordList> l;
        for (const auto& r : kLengthUnits)
            l.push_back({r.code, ex_ostrelTranslate(r.shortKey), ex_ostrelTranslate(r.longKey)});
        for (const auto& r : kAngleUnits)
            l.push_back({r.code, ex_ostrelTranslate(r.shortKey), ex_ostrelTranslate(r.longKey)});
        return l;
    }();
    return lists;
}

// Metres per unit; 0 for a code that is no length unit.
double metresPer(int32_t unit, double dpi) {
    switch (unit) {
    case kEXUnitMeter: return 1.0;
    case kEXUnitDecimeter: return 1.0 / 10.0;
    case kEXUnitCentimeter: return 1.0 / 100.0;
    case kEXUnitMillimeter: return 1.0 / 1000.0;
    case kEXUnitInch: return kMetresPerInch;
    case kEXUnitFoot: return 0.304801;
    case kEXUnitMile: return 1609.0;
    // The test is also false for a NaN dpi, and it keeps a zero dpi from dividing.
    case kEXUnitPixel: return dpi > 0.0 ? kMetresPerInch / dpi : 0.0;
    case kEXUnitPoint: return kMetresPerInch / 72.0;
    default: return 0.0;
    }
}

}  // namespace

std::string ex_ostrelTranslate(const std::string& key) {
    // Looked up once: if the bundle is not found on the first call, every later call returns its
    // key.
    static const plat::BundleRef bundle = ex_bundleNamed("OstrelResources");
    return bundle ? bundle->localizedString(key, key) : key;
}

EXUnitController& EXUnitController::sharedUnitController() {
    static EXUnitController shared;
    return shared;
}

double EXUnitController::convertLength(double value, int32_t from, int32_t to, double dpi) const {
    // An unknown `from` has the factor 0 and so gives 0 metres. One inch to centimetres is 1 *
    // 0.0254 = 0.0254 m, then * 100 = 2.54.
    const double metres = value * metresPer(from, dpi);
    // The inverse factors are written out instead of dividing by metresPer(), whose 0 for an
    // unknown unit would give infinity or NaN. The foot, mile and point factors must match those
    // in metresPer(), or a round trip would not return the value it began with.
    switch (to) {
    case kEXUnitMeter: return metres;
    case kEXUnitDecimeter: return metres * 10.0;
    case kEXUnitCentimeter: return metres * 100.0;
    case kEXUnitMillimeter: return metres * 1000.0;
    case kEXUnitInch: return metres / kMetresPerInch;
    case kEXUnitFoot: return metres / 0.304801;
    case kEXUnitMile: return metres / 1609.0;
    case kEXUnitPixel: return dpi > 0.0 ? metres * dpi / kMetresPerInch : 0.0;
    case kEXUnitPoint: return metres * 72.0 / kMetresPerInch;
    default: return 0.0;
    }
}

double EXUnitController::convertAngle(double value, int32_t from, int32_t to) const {
    double radians;
    switch (from) {
    // Half a turn is 200 grades or 180 degrees, so 90 degrees become pi / 2 and then 100 grades.
    case kEXUnitGrade: radians = value * kPi / 200.0; break;
    case kEXUnitDegree: radians = value * kPi / 180.0; break;
    case kEXUnitRadian: radians = value; break;
    default: radians = 0.0;
    }
    switch (to) {
    case kEXUnitRadian: return radians;
    case kEXUnitDegree: return radians / kPi * 180.0;
    case kEXUnitGrade: return radians / kPi * 200.0;
    default: return 0.0;
    }
}

// No dpi is passed here or in the other default-unit length conversions, so pixels count at 72 per
// inch, the same size as points.
double EXUnitController::convertLength_toUnit(double value, int32_t unit) const {
    return convertLength(value, defaultLengthUnit_, unit);
}
double EXUnitController::convertLength_fromUnit(double value, int32_t unit) const {
    return convertLength(value, unit, defaultLengthUnit_);
}
double EXUnitController::convertAngle_toUnit(double value, int32_t unit) const {
    return convertAngle(value, defaultAngleUnit_, unit);
}
double EXUnitController::convertAngle_fromUnit(double value, int32_t unit) const {
    return convertAngle(value, unit, defaultAngleUnit_);
}
double EXUnitController::convertLengthToInternalUnit(double value) const {
    return convertLength(value, defaultLengthUnit_, kEXUnitMeter);
}
double EXUnitController::convertLengthFromInternalUnit(double value) const {
    return convertLength(value, kEXUnitMeter, defaultLengthUnit_);
}
double EXUnitController::convertAngleToInternalUnit(double value) const {
    return convertAngle(value, defaultAngleUnit_, kEXUnitRadian);
}
double EXUnitController::convertAngleFromInternalUnit(double value) const {
    return convertAngle(value, kEXUnitRadian, defaultAngleUnit_);
}

std::string EXUnitController::longUnitRepresentation(int32_t unit) const {
    const UnitRow* row = findRow(unit);
    // The fallback goes through translation too, unlike the short name, which is simply empty for
    // an unknown code.
    return ex_ostrelTranslate(row ? row->longKey : "m");
}

std::string EXUnitController::shortUnitRepresentation(int32_t unit) const {
    const UnitRow* row = findRow(unit);
    return row ? ex_ostrelTranslate(row->shortKey) : std::string();
}

int32_t EXUnitController::lengthUnitFromString(const std::string& word) const {
    for (const auto& w : wordLists()) {
        if (w.code >= kEXUnitRadian)
            break;  // the angle lists follow the length lists
        if (w.shortName == word || w.longName == word)
            return w.code;
    }
    // A caller cannot tell this from a real match, since an unknown word and the default unit's
    // own name give the same code.
    return defaultLengthUnit_;
}

int32_t EXUnitController::angleUnitFromString(const std::string& word) const {
    // Length rows come first in the list, so they are skipped here and do not end the search.
    for (const auto& w : wordLists())
        if (w.code >= kEXUnitRadian && (w.shortName == word || w.longName == word))
            return w.code;
    return defaultAngleUnit_;
}
