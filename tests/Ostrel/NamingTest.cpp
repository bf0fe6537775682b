/*
 * Checks three independent helpers: proposing a free numbered name, converting values through
 * transformers looked up by class name, and listing page sizes with a default chosen by language.
 * Each test is driven by fixed inputs and expected results, except for the last check, which
 * depends on the machine's locale.
 */
#include "Ostrel/EXAppleScriptUtils.h"
#include "Ostrel/EXNaming.h"
#include "Ostrel/EXPageDimensionController.h"
#include "Ostrel/EXValueTransformers.h"

#include <QStringList>
#include <QUrl>

#include <gtest/gtest.h>

// A name equal to none given, however long the names given are.
TEST(Naming, ProposesTheFirstFreeNumber) {
    // The digit 1 repeated over a million times after "Probe 1". It must count neither as number 1
    // nor as a number that overflows.
    const std::string longName = "Probe 1" + std::string(1 << 20, '1');
    struct Case { std::vector<std::string> existing; const char* expected; };
    // The proposal is the smallest number from 1 up whose exact text is not taken: 1 and 3 leave
    // 2, while 1, 2 and 3 lead to 4. Numbers at or beyond the 64-bit limit, such as
    // 18446744073709551615, must not disturb the search.
    const Case cases[] = {
        {{}, "Probe 1"},
        {{"Probe 1", "Probe 3"}, "Probe 2"},
        {{"Probe 3", "Probe 2", "Probe 1"}, "Probe 4"},
        {{"Probe", "Probe 01", "probe 1", "Effect 1", "Probe 1a", "Probe -1", "Probe  1", "Probe 0"}, "Probe 1"},  // exact texts only
        {{"Probe 1", "Probe 18446744073709551615", "Probe 99999999999999999999"}, "Probe 2"},
        {{longName, longName, "Probe 2"}, "Probe 1"},
    };
    for (const Case& c : cases) {
        // Names accumulate in a collector, so each case needs fresh ones. The two receive the same
        // names as UTF-8 views and as QStrings and must agree.
        EXNameUtils::TakenNames taken("Probe");
        EXNameUtils::TakenNames takenTexts("Probe");
        for (const std::string& name : c.existing) {
            taken.add(std::string_view(name));
            takenTexts.add(QString::fromStdString(name));
        }
        EXPECT_EQ(taken.proposal(), c.expected) << c.existing.size() << " names";
        EXPECT_EQ(takenTexts.proposal(), c.expected) << c.existing.size() << " names";
    }
}

TEST(ValueTransformers, RegisteredByClassNameWithTheirResults) {
    auto notEmpty = EXValueTransformer::valueTransformerForName("EXArrayIsNotEmptyTransformer");
    auto url = EXValueTransformer::valueTransformerForName("EXURLFromPathStringTransformer");
    auto localize = EXValueTransformer::valueTransformerForName("EXLocalizeStringTransformer");
    auto localizeList = EXValueTransformer::valueTransformerForName("EXLocalizeStringArrayTransformer");
    ASSERT_TRUE(notEmpty && url && localize && localizeList);
    EXPECT_FALSE(EXValueTransformer::valueTransformerForName("NoSuchTransformer"));

    EXPECT_EQ(notEmpty->transformedValue(QVariantList{}), QVariant(false));
    EXPECT_EQ(notEmpty->transformedValue(QStringList{"a"}), QVariant(true));
    // A value that is not a list gives an invalid variant, which is different from the false given
    // for an empty list.
    EXPECT_FALSE(notEmpty->transformedValue(QString("text")).isValid());
    EXPECT_FALSE(notEmpty->transformedValue(QVariant()).isValid());

    EXPECT_TRUE(url->allowsReverseTransformation());
    EXPECT_EQ(url->transformedValue(QString("/movies/a b.mov")), QVariant(QUrl("file:///movies/a%20b.mov")));
    // A variant holding a null pointer is itself valid, so it is tested apart from the empty
    // variant; both give no URL.
    EXPECT_FALSE(url->transformedValue(QVariant::fromValue(nullptr)).isValid());
    EXPECT_FALSE(url->transformedValue(QVariant()).isValid());
    EXPECT_EQ(url->reverseTransformedValue(QUrl::fromLocalFile("/movies/a b.mov")), QVariant(QString("/movies/a b.mov")));

    // Texts missing from the table come back unchanged.
    EXPECT_EQ(localize->transformedValue(QString("no such key")), QVariant(QString("no such key")));
    EXPECT_FALSE(localizeList->transformedValue(QVariant()).isValid());
    EXPECT_EQ(localizeList->transformedValue(QStringList{"x", "y"}).toStringList(), (QStringList{"x", "y"}));
    EXPECT_FALSE(localize->allowsReverseTransformation());
}

TEST(PageDimensions, SizesNamesAndDefaultIndex) {
    // The order matters, since the default page is returned as an index into this list: 1 is A4
    // and 4 is US Letter.
    const auto pages = EXPageDimensionController::pageDefinitions();
    ASSERT_EQ(pages.size(), 7u);
    const char* ids[] = {"A3", "A4", "A5", "JB5", "USLetter", "USLegal", "Photo4x6"};
    for (size_t i = 0; i < pages.size(); ++i)
        EXPECT_EQ(pages[i].identifier, ids[i]);
    EXPECT_EQ(pages[1].width, 210);
    EXPECT_EQ(pages[1].height, 297);
    // Sizes are in millimetres: 4 inches times 25.4 is 101.6.
    EXPECT_DOUBLE_EQ(pages[6].width, 101.6);
    EXPECT_EQ(pages[3].localizedName, "JIS B5");  // from OstrelResources' string table
    EXPECT_EQ(pages[4].localizedName, "US Letter");

    struct Case { std::vector<std::string> languages; int index; };
    // The first language alone decides: English without a region or with US gives 4, while {"fr",
    // "en"}, British English and an empty list give 1.
    const Case cases[] = {
        {{"en"}, 4}, {{"en-US", "fr"}, 4}, {{"en_US"}, 4}, {{"fr", "en"}, 1},
        {{"en-GB"}, 1}, {{"de-DE"}, 1}, {{}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EXPageDimensionController::defaultPageIndexForLanguages(c.languages), c.index)
            << (c.languages.empty() ? "" : c.languages[0]);
    // The result follows the machine running the test, so either default is accepted.
    const int current = EXPageDimensionController::defaultPageIndexForCurrentLocale();
    EXPECT_TRUE(current == 1 || current == 4);
}
