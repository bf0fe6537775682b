// Text formatters of editable fields: lengths, angles and times.
//
// The formatter contract: `stringForObjectValue` gives the text of a value, and
// `getObjectValue` parses text into a value, answering whether the text was accepted (with an
// error description when it was not and one was asked for).  Values are QVariants: a number is
// any numeric QVariant, a time a QVariant holding an EXTimePtr; a null QString is "no text".
//
// Main thread only (they read the shared unit controller).
#pragma once

#include "Ostrel/EXTime.h"

#include <QString>
#include <QVariant>

#include <cstdint>

class EXFormatter {
public:
    virtual ~EXFormatter() = default;
    virtual QString stringForObjectValue(const QVariant& value) const = 0;
    // `object` and `errorDescription` may be null.
    virtual bool getObjectValue(QVariant* object, const QString& text, QString* errorDescription) const = 0;
};

// A value stored in one unit and shown in another, with optional bounds on parsed input.
// Every field starts as zero: no unit shown, no bounds, both units metre.
class EXUnitFormatter : public EXFormatter {
public:
    bool showsUnit() const { return showsUnit_; }
    void setShowsUnit(bool on) { showsUnit_ = on; }
    bool hasMinimum() const { return hasMinimum_; }
    void setHasMinimum(bool on) { hasMinimum_ = on; }
    bool hasMaximum() const { return hasMaximum_; }
    void setHasMaximum(bool on) { hasMaximum_ = on; }
    // Out-of-bounds input is clamped (accepted) instead of refused.
    bool clampsInput() const { return clampsInput_; }
    void setClampsInput(bool on) { clampsInput_ = on; }
    int32_t storedUnit() const { return storedUnit_; }
    void setStoredUnit(int32_t unit) { storedUnit_ = unit; }
    int32_t showedUnit() const { return showedUnit_; }
    void setShowedUnit(int32_t unit) { showedUnit_ = unit; }
    double minimumValue() const { return minimumValue_; }
    void setMinimumValue(double v) { minimumValue_ = v; }
    double maximumValue() const { return maximumValue_; }
    void setMaximumValue(double v) { maximumValue_ = v; }

protected:
    bool showsUnit_ = false;
    bool hasMinimum_ = false;
    bool hasMaximum_ = false;
    bool clampsInput_ = false;
    int32_t storedUnit_ = 0;
    int32_t showedUnit_ = 0;
    double minimumValue_ = 0.0;
    double maximumValue_ = 0.0;
};

class EXLengthFormatter : public EXUnitFormatter {
public:
    // One shared instance, created on first use.
    static EXLengthFormatter& defaultFormatter();

    double dpi() const { return dpi_; }
    void setDpi(double dpi) { dpi_ = dpi; }
    // Shown pixel values are rounded up to whole pixels.
    bool roundsPixels() const { return roundsPixels_; }
    void setRoundsPixels(bool on) { roundsPixels_ = on; }

    // A number: converted from the stored to the shown unit, "%0.4g" followed by a space and
    // the unit's short name when showsUnit.  Anything else: "".
    QString stringForObjectValue(const QVariant& value) const override;
    // "<number> [unit word]": the word picks the input unit (an unknown word means the unit
    // controller's default length unit; no word means the shown unit); the value is converted
    // to the stored unit and checked against the bounds.  The object always receives the
    // double (unclamped when refused).  Refusals: null text ("No value provided"), a value out
    // of bounds without clamping ("Out of bounds").
    bool getObjectValue(QVariant* object, const QString& text, QString* errorDescription) const override;

private:
    double dpi_ = 72.0;
    bool roundsPixels_ = false;
};

class EXAngleFormatter : public EXFormatter {
public:
    static EXAngleFormatter& defaultFormatter();
    // A number of radians: "%4.2f <short name>" in the controller's default angle unit.
    QString stringForObjectValue(const QVariant& value) const override;
    // "<number> [unit word]" to a float of radians; no word means the default angle unit.
    // Refuses only null text (object null); never sets an error text.
    bool getObjectValue(QVariant* object, const QString& text, QString* errorDescription) const override;
};

class EXTimeFormatter : public EXFormatter {
public:
    // An EXTimePtr: "%5.3f" of its seconds; anything else "".
    QString stringForObjectValue(const QVariant& value) const override;
    // Seconds (0 when no number can be read) narrowed to float, as an EXTimePtr at scale 1000.
    // Refuses only null text (object null).
    bool getObjectValue(QVariant* object, const QString& text, QString* errorDescription) const override;
};

// Reads a decimal number at the start of `text` (after white space) the way the formatters do:
// [+-]digits[.digits][e[+-]digits].  Returns false, with `value` 0 and `end` 0, when there is
// none; else the number and the offset after it.
bool ex_scanDouble(const std::string& text, double* value, size_t* end);
