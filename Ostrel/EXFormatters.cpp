/*
 * Turns stored lengths, angles and times into field text and parses typed text back. Lengths and
 * angles share one path: the text is split into a number and a unit word, the word or a fallback
 * picks the input unit, and the shared unit controller converts. Times take only the number, as
 * seconds. Text without a number is read as 0 rather than refused.
 */
#include "Ostrel/EXFormatters.h"

#include "Ostrel/EXUnitController.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace {

// Goes by the held type, not by convertibility, so a string such as "12" is no number here, while
// a bool is.
bool isNumber(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

// The cast matters for UTF-8 bytes above 0x7F, since a negative char is undefined for isspace.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The number at the start of the text, then the next word (run of non-space characters).
void scanNumberAndWord(const std::string& s, double* value, std::string* word) {
    // Without a number the position stays 0, so "cm" gives 0 and the word "cm"; "12cm wide" gives
    // 12 and "cm".
    size_t pos = 0;
    ex_scanDouble(s, value, &pos);
    while (pos < s.size() && isSpace(s[pos]))
        ++pos;
    size_t end = pos;
    while (end < s.size() && !isSpace(s[end]))
        ++end;
    *word = s.substr(pos, end - pos);
}

}  // namespace

bool ex_scanDouble(const std::string& s, double* value, size_t* end) {
    *value = 0.0;
    *end = 0;
    size_t p = 0;
    while (p < s.size() && isSpace(s[p]))
        ++p;
    bool negative = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-'))
        negative = s[p++] == '-';
    // The sign stays outside the range given to from_chars, which accepts no leading plus; it is
    // applied at the end.
    const size_t body = p;
    size_t digits = 0;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p])))
        ++p, ++digits;
    if (p < s.size() && s[p] == '.') {
        ++p;
        while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p])))
            ++p, ++digits;
    }
    // Digits on both sides of the point are counted together, so ".5" and "5." pass and "." alone
    // does not.
    if (digits == 0)
        return false;
    if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
        size_t q = p + 1;
        if (q < s.size() && (s[q] == '+' || s[q] == '-'))
            ++q;
        // The exponent is taken only when a digit follows. "3em" therefore reads as 3 with the end
        // at 1, leaving "em" as the unit word.
        if (q < s.size() && std::isdigit(static_cast<unsigned char>(s[q]))) {
            while (q < s.size() && std::isdigit(static_cast<unsigned char>(s[q])))
                ++q;
            p = q;
        }
    }
    double v = 0.0;
    // Locale-independent; a value beyond double's range reads as infinite.
    const auto r = std::from_chars(s.data() + body, s.data() + p, v);
    if (r.ec == std::errc::result_out_of_range)
        v = HUGE_VAL;
    *value = negative ? -v : v;
    *end = p;
    return true;
}

// --- length

EXLengthFormatter& EXLengthFormatter::defaultFormatter() {
    // Settings changed on this instance show up for all its users.
    static EXLengthFormatter shared;
    return shared;
}

QString EXLengthFormatter::stringForObjectValue(const QVariant& value) const {
    if (!isNumber(value))
        return {};
    const auto& units = EXUnitController::sharedUnitController();
    double v = units.convertLength(value.toDouble(), storedUnit_, showedUnit_, dpi_);
    // Rounding follows the conversion and touches only the text: 10.2 pixels show as 11, the
    // stored value stays.
    if (showedUnit_ == kEXUnitPixel && roundsPixels_)
        v = std::ceil(v);
    // Four significant digits: 0.123456 shows as 0.1235.
    if (showsUnit_)
        return QString::asprintf("%0.4g %s", v, units.shortUnitRepresentation(showedUnit_).c_str());
    return QString::asprintf("%0.4g", v);
}

bool EXLengthFormatter::getObjectValue(QVariant* object, const QString& text, QString* errorDescription) const {
    // Only a null string is refused; an empty one goes on and reads as 0 in the shown unit.
    if (text.isNull()) {
        if (errorDescription)
            *errorDescription = QStringLiteral("No value provided");
        if (object)
            *object = QVariant();
        return false;
    }
    const auto& units = EXUnitController::sharedUnitController();
    double v;
    std::string word;
    scanNumberAndWord(text.toStdString(), &v, &word);
    const int32_t inputUnit = word.empty() ? showedUnit_ : units.lengthUnitFromString(word);
    v = units.convertLength(v, inputUnit, storedUnit_, dpi_);

    bool outOfBounds = false;
    // The value is already converted, so the bounds are in the stored unit. With a maximum of 10,
    // an input of 12 is accepted as 10 when clamping; otherwise the object receives 12 and the
    // answer is false.
    if (hasMinimum_ && v < minimumValue_) {
        if (clampsInput_)
            v = minimumValue_;
        else
            outOfBounds = true;
    }
    // Tested after the minimum, so if the bounds cross, clamping ends on the maximum.
    if (hasMaximum_ && v > maximumValue_) {
        if (clampsInput_)
            v = maximumValue_;
        else
            outOfBounds = true;
    }
    if (object)
        *object = QVariant(v);
    if (outOfBounds && errorDescription)
        *errorDescription = QStringLiteral("Out of bounds");
    return !outOfBounds;
}

// --- angle

EXAngleFormatter& EXAngleFormatter::defaultFormatter() {
    static EXAngleFormatter shared;
    return shared;
}

QString EXAngleFormatter::stringForObjectValue(const QVariant& value) const {
    if (!isNumber(value))
        return {};
    const auto& units = EXUnitController::sharedUnitController();
    const int32_t unit = units.defaultAngleUnit();
    const double v = units.convertAngle(double(value.toFloat()), kEXUnitRadian, unit);
    return QString::asprintf("%4.2f %s", v, units.shortUnitRepresentation(unit).c_str());
}

bool EXAngleFormatter::getObjectValue(QVariant* object, const QString& text, QString*) const {
    if (text.isNull()) {
        if (object)
            *object = QVariant();
        return false;
    }
    const auto& units = EXUnitController::sharedUnitController();
    double v;
    std::string word;
    scanNumberAndWord(text.toStdString(), &v, &word);
    const int32_t unit = word.empty() ? units.defaultAngleUnit() : units.angleUnitFromString(word);
    // The object holds a float, the precision at which stringForObjectValue reads it back.
    if (object)
        *object = QVariant(float(units.convertAngle(v, unit, kEXUnitRadian)));
    return true;
}

// --- time

QString EXTimeFormatter::stringForObjectValue(const QVariant& value) const {
    // The type must match exactly, so a plain number of seconds gives empty text.
    if (value.metaType() != QMetaType::fromType<EXTimePtr>())
        return {};
    const EXTimePtr t = value.value<EXTimePtr>();
    if (!t)
        return {};
    return QString::asprintf("%5.3f", double(t->seconds()));
}

bool EXTimeFormatter::getObjectValue(QVariant* object, const QString& text, QString*) const {
    // Cleared first, so a refusal leaves a null object.
    if (object)
        *object = QVariant();
    if (text.isNull())
        return false;
    double v;
    size_t end;
    // The result can be ignored because a failed scan sets the value to 0.
    ex_scanDouble(text.toStdString(), &v, &end);
    if (object)
        *object = QVariant::fromValue(EXTime::timeWithSeconds(float(v)));
    return true;
}
