/*
 * Checks unit conversion for lengths and angles, and the formatters that turn text into stored
 * values and back. A formatter reads a number and an optional unit word, then converts from that
 * unit to the one it stores. The shared controller supplies the conversions, the unit names and
 * the default units used for words it does not know. Those defaults outlive a single test, so a
 * test that changes them holds a DefaultUnits object.
 */
#include "Ostrel/EXFormatters.h"
#include "Ostrel/EXUnitController.h"

#include <gtest/gtest.h>

namespace {

EXUnitController& units() { return EXUnitController::sharedUnitController(); }

// Restores the shared controller's default units after a test changes them.
struct DefaultUnits {
    // The defaults are read when the object is constructed, so it must be declared ahead of any
    // change to them.
    int32_t length = units().defaultLengthUnit(), angle = units().defaultAngleUnit();
    // Runs on an early return from a failed ASSERT as well, so later tests do not inherit changed
    // units.
    ~DefaultUnits() {
        units().setDefaultLengthUnit(length);
        units().setDefaultAngleUnit(angle);
    }
};

}  // namespace

TEST(UnitController, ConversionTable) {
    // dpi matters for pixels: 72 pixels at 72 per inch are one inch, 0.0254 m, while 72 points are
    // one inch even at 300. Unknown units, a length paired with an angle, and a resolution of 0
    // give 0. The tolerance of 1e-9 holds the foot to 0.304801 m and not 0.3048.
    struct Case {
        double value;
        int32_t from, to;
        double dpi, expected;
    } cases[] = {
        {1, kEXUnitFoot, kEXUnitMeter, 72, 0.304801},
        {1, kEXUnitMile, kEXUnitMeter, 72, 1609},
        {72, kEXUnitPixel, kEXUnitMeter, 72, 0.0254},
        {1, kEXUnitInch, kEXUnitPixel, 144, 144},
        {72, kEXUnitPoint, kEXUnitInch, 300, 1},
        {25, kEXUnitCentimeter, kEXUnitMillimeter, 72, 250},
        {3, kEXUnitDecimeter, kEXUnitCentimeter, 72, 30},
        {0.304801, kEXUnitMeter, kEXUnitFoot, 72, 1},
        {1, 5, kEXUnitMeter, 72, 0},      // unknown source
        {1, kEXUnitMeter, 5, 72, 0},      // unknown target
        {1, kEXUnitMeter, kEXUnitDegree, 72, 0},
        {1, kEXUnitPixel, kEXUnitMeter, 0, 0},  // no resolution: no division by zero
    };
    for (const auto& c : cases)
        EXPECT_NEAR(units().convertLength(c.value, c.from, c.to, c.dpi), c.expected, 1e-9)
            << c.value << " " << c.from << "->" << c.to;

    EXPECT_NEAR(units().convertAngle(180, kEXUnitDegree, kEXUnitGrade), 200, 1e-12);
    EXPECT_NEAR(units().convertAngle(100, kEXUnitGrade, kEXUnitRadian), 3.141592653589793 / 2, 1e-12);
    EXPECT_EQ(units().convertAngle(1, 5, kEXUnitRadian), 0);
    EXPECT_EQ(units().convertAngle(1, kEXUnitRadian, 5), 0);
}

TEST(UnitController, DefaultUnitsAndNames) {
    DefaultUnits keep;
    EXPECT_EQ(units().defaultLengthUnit(), kEXUnitMeter);
    EXPECT_EQ(units().defaultAngleUnit(), kEXUnitDegree);
    // The internal units are radians for angles and metres for lengths, whatever the defaults are.
    EXPECT_NEAR(units().convertAngleToInternalUnit(90), 3.141592653589793 / 2, 1e-12);
    units().setDefaultLengthUnit(kEXUnitCentimeter);
    EXPECT_NEAR(units().convertLengthToInternalUnit(150), 1.5, 1e-12);
    EXPECT_NEAR(units().convertLengthFromInternalUnit(1.5), 150, 1e-12);
    // These two convert between a named unit and the default, centimetres by now: 254 cm are 100
    // inches, and one inch is 2.54 cm.
    EXPECT_NEAR(units().convertLength_toUnit(254, kEXUnitInch), 100, 1e-9);
    EXPECT_NEAR(units().convertLength_fromUnit(1, kEXUnitInch), 2.54, 1e-12);

    // An unknown unit has an empty short name, but its long name falls back to the metre's.
    EXPECT_EQ(units().shortUnitRepresentation(5), "");
    EXPECT_EQ(units().longUnitRepresentation(5), ex_ostrelTranslate("m"));
    EXPECT_FALSE(units().shortUnitRepresentation(kEXUnitInch).empty());

    // Every unit is recognised by its own short and long name; other words give the default.
    for (int32_t u : {0, 1, 2, 3, 32, 33, 34, 64, 65}) {
        EXPECT_EQ(units().lengthUnitFromString(units().shortUnitRepresentation(u)), u);
        EXPECT_EQ(units().lengthUnitFromString(units().longUnitRepresentation(u)), u);
    }
    for (int32_t u : {128, 129, 130})
        EXPECT_EQ(units().angleUnitFromString(units().shortUnitRepresentation(u)), u);
    // The fallback follows the current default, set to centimetres above. An inch is a known unit
    // but not an angle, so the angle lookup falls back as well.
    EXPECT_EQ(units().lengthUnitFromString("furlong"), kEXUnitCentimeter);
    EXPECT_EQ(units().angleUnitFromString(units().shortUnitRepresentation(kEXUnitInch)), kEXUnitDegree);
}

TEST(Formatter, LengthParsing) {
    EXLengthFormatter f;
    f.setShowedUnit(kEXUnitCentimeter);
    f.setStoredUnit(kEXUnitMeter);
    QVariant v;
    QString error;
    // Without a unit word the number is in the shown unit: 12 cm are stored as 0.12 m.
    ASSERT_TRUE(f.getObjectValue(&v, "12", &error));
    EXPECT_NEAR(v.toDouble(), 0.12, 1e-12);
    const QString inch = QString::fromStdString(units().shortUnitRepresentation(kEXUnitInch));
    // Leading spaces and text after the unit are ignored.
    ASSERT_TRUE(f.getObjectValue(&v, "  12 " + inch + " trailing", nullptr));
    EXPECT_NEAR(v.toDouble(), 0.3048, 1e-12);
    // An unknown word is the controller's default unit (metre), not the shown unit.
    ASSERT_TRUE(f.getObjectValue(&v, "12 parsecs", nullptr));
    EXPECT_NEAR(v.toDouble(), 12, 1e-12);
    // Text without a number is accepted as 0, while the null string further down is refused, with
    // an error and a null value.
    ASSERT_TRUE(f.getObjectValue(&v, "garbage", nullptr));
    EXPECT_EQ(v.toDouble(), 0);
    ASSERT_TRUE(f.getObjectValue(&v, "-1.5e2", nullptr));
    EXPECT_NEAR(v.toDouble(), -1.5, 1e-12);

    EXPECT_FALSE(f.getObjectValue(&v, QString(), &error));
    EXPECT_EQ(error, "No value provided");
    EXPECT_TRUE(v.isNull());
}

TEST(Formatter, LengthBounds) {
    EXLengthFormatter f;
    f.setHasMinimum(true);
    f.setMinimumValue(1);
    f.setHasMaximum(true);
    f.setMaximumValue(3);
    struct Case {
        const char* text;
        bool clamps, accepted;
        double value;
    } cases[] = {
        {"0.5", false, false, 0.5}, {"0.5", true, true, 1}, {"4", false, false, 4},
        {"4", true, true, 3},       {"2", false, true, 2},
    };
    // Without clamping, a value out of bounds is refused but still written to v, so the caller
    // must look at the return value. With clamping it is moved to the bound and accepted.
    for (const auto& c : cases) {
        f.setClampsInput(c.clamps);
        QVariant v;
        QString error;
        EXPECT_EQ(f.getObjectValue(&v, c.text, &error), c.accepted) << c.text;
        EXPECT_EQ(v.toDouble(), c.value) << c.text;
        EXPECT_EQ(error, c.accepted ? "" : "Out of bounds") << c.text;
    }
}

TEST(Formatter, LengthText) {
    EXLengthFormatter f;
    f.setStoredUnit(kEXUnitMeter);
    f.setShowedUnit(kEXUnitCentimeter);
    EXPECT_EQ(f.stringForObjectValue(0.123456), "12.35");
    f.setShowsUnit(true);
    EXPECT_EQ(f.stringForObjectValue(2), "200 " + QString::fromStdString(units().shortUnitRepresentation(2)));
    f.setShowsUnit(false);
    f.setShowedUnit(kEXUnitPixel);
    f.setRoundsPixels(true);
    // This is 10.2 pixels at 72 per inch. The result 11 shows that whole pixels are rounded up,
    // not to the nearest.
    EXPECT_EQ(f.stringForObjectValue(0.0254 * 10.2 / 72), "11");
    // A string holding a number is not converted; it gives empty text, as a null value does.
    EXPECT_EQ(f.stringForObjectValue(QString("1")), "");
    EXPECT_EQ(f.stringForObjectValue(QVariant()), "");
}

TEST(Formatter, AngleAndTime) {
    DefaultUnits keep;
    EXAngleFormatter& a = EXAngleFormatter::defaultFormatter();
    const QString deg = QString::fromStdString(units().shortUnitRepresentation(kEXUnitDegree));
    EXPECT_EQ(a.stringForObjectValue(3.14159265), "180.00 " + deg);
    QVariant v;
    ASSERT_TRUE(a.getObjectValue(&v, "90", nullptr));
    // Angles are stored as float radians, hence the wider tolerance below.
    EXPECT_EQ(v.typeId(), QMetaType::Float);
    EXPECT_NEAR(v.toFloat(), 1.5707964f, 1e-6);
    const QString grad = QString::fromStdString(units().shortUnitRepresentation(kEXUnitGrade));
    ASSERT_TRUE(a.getObjectValue(&v, "200 " + grad, nullptr));
    EXPECT_NEAR(v.toFloat(), 3.1415927f, 1e-6);
    EXPECT_FALSE(a.getObjectValue(&v, QString(), nullptr));

    EXTimeFormatter t;
    EXPECT_EQ(t.stringForObjectValue(QVariant::fromValue(EXTime::timeWithSeconds(1.5f))), "1.500");
    // The time formatter takes an EXTime pointer in the variant, so a plain number gives empty
    // text.
    EXPECT_EQ(t.stringForObjectValue(1.5), "");
    ASSERT_TRUE(t.getObjectValue(&v, "2.25 s", nullptr));
    // value returns a null pointer if the variant holds another type, so the pointer is asserted
    // before it is used.
    const EXTimePtr parsed = v.value<EXTimePtr>();
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->timeValue().timeValue, 2250);
    EXPECT_EQ(parsed->timeValue().timeScale, 1000);
    EXPECT_FALSE(t.getObjectValue(&v, QString(), nullptr));
    EXPECT_TRUE(v.isNull());
}
