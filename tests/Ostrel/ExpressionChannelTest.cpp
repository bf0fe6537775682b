#include "Ostrel/EXAlgebricChannel.h"
#include "Ostrel/EXNotifier.h"

#include "AllocationMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

EXTime sec(float s) { return EXTime(ex_time_value_from_seconds(1000, s)); }

struct Case {
    const char* typed;
    const char* canonical;  // nullptr: fails to parse
    float t;
    float expected;
    int error;  // parse error code when canonical is null
};

}  // namespace

// The operator, function and error table of formulas of t.
TEST(Expression, TableOfOperatorsFunctionsAndErrors) {
    const Case cases[] = {
        {"2*sin(t)+1", "2*sin(t)+1", 0, 1, 0},
        {"t-1", "t-1", 0, -1, 0},
        {"-t", "-t", 3, -3, 0},
        {"ln(t)", "ln(t)", 1, 0, 0},
        {"ln(t)", "ln(t)", 0, 0, 0},  // logarithm of zero: 0.0
        {"log(100)", "log(100)", 0, 2, 0},
        {"2^3^2", "2^3^2", 0, 64, 0},
        {"2^(3^2)", "2^(3^2)", 0, 512, 0},
        {"(-2)*3", "(-2)*3", 0, -6, 0},
        {"-2*3", "-2*3", 0, -6, 0},
        {"exp(t)", "exp(t)", 0, 1, 0},
        {"Sqrt( T )", "sqrt(t)", 9, 3, 0},
        {"sqrt(t)", "sqrt(t)", -1, 0, 0},   // negative root: 0.0
        {"abs(t-5)", "abs(t-5)", 2, 3, 0},
        {"th(t)", "tanh(t)", 0.5f, std::tanh(0.5f), 0},  // the short names keep their letters
        {"sh(t)+ch(t)", "sinh(t)+cosh(t)", 1, std::sinh(1.f) + std::cosh(1.f), 0},
        {"tan(t)/atan(t)", "tan(t)/atan(t)", 1, std::tan(1.f) / std::atan(1.f), 0},
        {"asin(t)+acos(t)", "asin(t)+acos(t)", 0.5f, std::asin(0.5f) + std::acos(0.5f), 0},
        {"1/(t-2)", "1/(t-2)", 2, 0, 0},    // division by zero: 0.0, never infinity
        {"exp(t)", "exp(t)", 200, 0, 0},    // overflow: 0.0, never infinity
        {"asin(t)", "asin(t)", 3, 0, 0},    // outside the domain: 0.0, never NaN
        {"(-8)^0.5", "(-8)^0.5", 0, 0, 0},  // negative base, fractional exponent
        {"1+(-2)", "1+(-2)", 0, -1, 0},
        {"1-(2+3)", "1-(2+3)", 0, -4, 0},
        {"0.0000001*t", "0.0000001*t", 1e7f, 1, 0},
        {"π", "3.1415927", 0, 3.1415927f, 0},
        {"", "0", 0, 0, 0},
        {"(1+2", nullptr, 0, 0, 1},
        {"1+2)", nullptr, 0, 0, 1},
        {"2*", nullptr, 0, 0, 3},
        {"*2", nullptr, 0, 0, 3},
        {"sin", nullptr, 0, 0, 3},
        {"2#3", nullptr, 0, 0, 2},
        {"2+k", nullptr, 0, 0, 2},
        {"99999999999999999999999999999999999999999", nullptr, 0, 0, 2},
    };
    for (const Case& c : cases) {
        EXAlgebricInterpreter in;
        const bool ok = in.setExpression(c.typed, 1);
        ASSERT_EQ(ok, c.canonical != nullptr) << c.typed;
        if (!ok) {
            EXPECT_EQ(in.lastError().code, c.error) << c.typed;
            continue;
        }
        EXPECT_EQ(in.expression(), c.canonical) << c.typed;
        EXPECT_NEAR(in.evalTExpression(c.t), c.expected, 1e-4 * std::max(1.f, std::fabs(c.expected))) << c.typed;
        // The canonical text reads back to the same formula.
        EXAlgebricInterpreter again;
        ASSERT_TRUE(again.setExpression(in.expression(), 1)) << c.canonical;
        EXPECT_EQ(again.expression(), in.expression());
    }
}

// Whatever the parser accepts prints as text that reads back to the same formula, so a channel
// saved and read again keeps its values: negated operands inside sums, groupings that the
// parser would regroup, constants beyond six digits, and random formulas.
TEST(Expression, CanonicalTextReadsBackToTheSameValues) {
    auto expectRoundTrip = [](const std::string& typed) {
        EXAlgebricInterpreter in;
        if (!in.setExpression(typed, 1))
            return false;
        EXAlgebricInterpreter again;
        EXPECT_TRUE(again.setExpression(in.expression(), 1)) << typed << " printed as " << in.expression();
        EXPECT_EQ(again.expression(), in.expression()) << typed;
        for (float t : {-2.5f, 0.0f, 0.3f, 1.0f, 7.0f})
            EXPECT_EQ(again.evalTExpression(t), in.evalTExpression(t)) << typed << " at " << t;
        return true;
    };
    const std::pair<const char*, const char*> printed[] = {
        {"t+(-t-1)", "t+(-t-1)"},   {"t-(-t)", "t-(-t)"},         {"2*(-t)", "2*(-t)"},
        {"t^(-1)", "t^(-1)"},       {"1+(2+t)", "1+(2+t)"},       {"1+2+t", "1+2+t"},
        {"2*(3*t)", "2*(3*t)"},     {"2*(3/t)", "2*(3/t)"},       {"-(-(-t))", "-(-(-t))"},
        {"-t^2", "-t^2"},           {"(-t)^2", "(-t)^2"},         {"1.2345678*t", "1.2345678*t"},
        {"0.1+0.2", "0.1+0.2"},     {"16777217", "16777216"},    
        {"0.00000000000000000000000000000000000000000001", "0.00000000000000000000000000000000000000000001"},
    };
    for (const auto& [typed, canonical] : printed) {
        EXAlgebricInterpreter in;
        ASSERT_TRUE(in.setExpression(typed, 1)) << typed;
        EXPECT_EQ(in.expression(), canonical) << typed;
        expectRoundTrip(typed);
    }
    EXAlgebricInterpreter negated;
    ASSERT_TRUE(negated.setExpression("t+(-t-1)", 1));
    EXPECT_EQ(negated.evalTExpression(5), -1);

    // A formula that may be typed but prints past what the parser reads (each pi as 3.1415927,
    // 3400 of them printing as 34 000 bytes) reads back as typed.
    std::string pis = "\xCF\x80";
    for (int i = 1; i < 3400; ++i)
        pis += "+\xCF\x80";
    EXPECT_TRUE(expectRoundTrip(pis));

    std::mt19937 random(11);
    const char alphabet[] = "t0123456789.+-*/^()";
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string typed;
        for (int n = 1 + int(random() % 12); n > 0; --n)
            typed += alphabet[random() % (sizeof alphabet - 1)];
        accepted += expectRoundTrip(typed);
    }
    EXPECT_GT(accepted, 1000);
}

TEST(Expression, FormulasOfXAndY) {
    EXAlgebricInterpreter in;
    ASSERT_TRUE(in.setExpression("x*y - 2^x", 0));
    EXPECT_EQ(in.expression(), "x*y-2^x");
    EXPECT_FLOAT_EQ(in.evalXYExpression(3, 4), 4);
    EXPECT_FALSE(in.setExpression("x", 2));  // unknown mode: nothing changes
    EXPECT_EQ(in.expression(), "x*y-2^x");
    EXPECT_EQ(ex_cleanedXStringFromTString("Sqrt(T)+tan(t)+TH(t)"), "sqrt(x)+tan(x)+th(x)");
    EXPECT_EQ(ex_tStringFromXString("exp(x)*x"), "exp(t)*t");
}

TEST(Expression, BadTextSaysWhereAndLeavesTheChannelUnchanged) {
    EXAlgebricChannel ch("wave");
    ASSERT_TRUE(ch.setExpression("t*2"));
    int changes = 0;
    auto conn = QObject::connect(&EXNotifier::defaultCenter(), &EXNotifier::EXM_ChannelChanged,
                                 [&](EXChannel* c) { changes += c == &ch; });
    EXPECT_FALSE(ch.setExpression("1 + * t"));
    EXPECT_EQ(ch.interpreter().lastError().code, 3);
    EXPECT_EQ(ch.interpreter().lastErrorDescription(), "Missing operand or argument at character 5");
    EXPECT_EQ(ch.expression(), "t*2");
    EXPECT_FLOAT_EQ(ch.valueForTime(sec(4)), 8);
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(ch.setExpression("t+1"));
    EXPECT_EQ(changes, 1);
    QObject::disconnect(conn);
}

TEST(Expression, ChannelCopiesAndArchives) {
    auto ch = std::make_shared<EXAlgebricChannel>("wave");
    ch->setChannelColorIndex(3);
    ASSERT_TRUE(ch->setExpression("2*sin(t)+1"));
    const auto copy = std::dynamic_pointer_cast<EXAlgebricChannel>(ch->copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->expression(), "2*sin(t)+1");
    EXPECT_EQ(copy->channelColorIndex(), 3);

    const auto bytes = plat::KeyedArchiver::archivedData(ch);
    const auto back = plat::KeyedUnarchiver::unarchivedValue(bytes).objectAs<EXAlgebricChannel>();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name(), "wave");
    EXPECT_EQ(back->expression(), "2*sin(t)+1");
    for (float t : {0.f, 0.7f, 2.5f})
        EXPECT_FLOAT_EQ(back->valueForTime(sec(t)), ch->valueForTime(sec(t)));
}

// Interpreters of one archive that name one formula parse it once in each mode and share what
// it gave ("t+t+...+t" reads as "x+x+...+x" in mode 0): a hundred of them hold little more than
// one tree of the formula and their texts.
TEST(Expression, InterpretersNamingOneFormulaShareItsTree) {
    struct Written : plat::Codable {  // an interpreter as the archive holds it
        std::string text;
        int32_t mode = 0;
        std::string archiveClassName() const override { return "EXAlgebricInterpreter"; }
        void encodeWithCoder(plat::KeyedArchiver& c) const override {
            c.encodeObject(text, "algebricString");
            c.encodeInt32(mode, "mode");
        }
        void initWithCoder(plat::KeyedUnarchiver&) override {}
    };
    std::string formula = "t";
    while (formula.size() < 2000) formula += "+t";
    const float terms = float((formula.size() + 1) / 2);
    plat::ArchiveArray interpreters;
    for (int i = 0; i < 100; ++i) {
        auto written = std::make_shared<Written>();
        written->text = formula;
        written->mode = i % 2;
        interpreters.emplace_back(plat::CodablePtr(written));
    }
    const auto bytes = plat::KeyedArchiver::archivedData(std::move(interpreters));
    size_t oneParse = 0;  // what one interpreter of the formula holds
    {
        tarvix_test::AllocationMeter meter;
        EXAlgebricInterpreter one;
        ASSERT_TRUE(one.setExpression(formula, 1));
        oneParse = meter.peakBytes();
    }
    plat::ArchiveValue read;
    size_t peak = 0;
    {
        tarvix_test::AllocationMeter meter;
        read = plat::KeyedUnarchiver::unarchivedValue(bytes);
        peak = meter.peakBytes();
    }
    ASSERT_TRUE(read.array() && read.array()->size() == 100);
    for (size_t i = 0; i < 100; ++i) {
        const auto interpreter = (*read.array())[i].objectAs<EXAlgebricInterpreter>();
        ASSERT_TRUE(interpreter);
        EXPECT_EQ(interpreter->mode(), int32_t(i % 2));
        ASSERT_TRUE(interpreter->hasFormula());
        EXPECT_FLOAT_EQ(interpreter->evalTExpression(2.0f), 2.0f * terms);
        EXPECT_TRUE(interpreter->expression() == (i % 2 ? formula : ex_cleanedXStringFromTString(formula)))
            << "interpreter " << i << " reads " << interpreter->expression().substr(0, 9) << "...";
    }
    EXPECT_LT(peak, 2 * bytes.size() + 10 * oneParse) << "one parse holds " << oneParse;
}
