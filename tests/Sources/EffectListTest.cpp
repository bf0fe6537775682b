/*
 * Checks how a document keeps its list of effects: naming, selection, order, deletion and undo.
 * Each test gets a fresh document from the fixture, drives it through its public calls and
 * compares the resulting list by name or by shared pointer, so identity counts as well as order.
 * The steps within a test build on each other, since the selection and order left by one call are
 * the input of the next.
 */
#include <gtest/gtest.h>

#include "EffectTestSupport.h"
#include "Sources/MCComposition.h"
#include "platform/UndoManager.h"

using namespace effect_test;

namespace {

struct ListFixture : ::testing::Test {
    void SetUp() override { setUp(); }
    QStringList names() {
        QStringList n;
        for (const auto& c : doc.compositions()) n << c->name();
        return n;
    }
    // Closes the current undo group, so that one later undo takes back only what was registered
    // since the previous call.
    void step() { doc.undoManager()->endEventGroup(); }
    MCDocument doc;
};

}  // namespace

TEST_F(ListFixture, NewEffectsGetTheFirstFreeNumberAndAreSelected) {
    EXPECT_FALSE(doc.createCompositionWithTypeName("No Such Effect"));
    auto a = doc.createCompositionWithTypeName("Blur");
    auto b = doc.createCompositionWithTypeName("Blur");
    EXPECT_EQ(names(), QStringList({"Blur 1", "Blur 2"}));
    EXPECT_EQ(doc.selectedComposition(), b);
    // Creating b left it selected, so a must be selected before the removal. That frees number 1,
    // which the next Blur takes instead of 3, though it still goes to the end of the list.
    doc.selectComposition(a.get());
    doc.removeSelectedComposition();
    doc.createCompositionWithTypeName("Blur");
    EXPECT_EQ(names(), QStringList({"Blur 2", "Blur 1"}));
    auto c = doc.createCompositionWithTypeName("Color");
    EXPECT_EQ(c->name(), "Colour Patch 1");
    auto movie = doc.createCompositionWithMovie("/some/movie.mov");
    EXPECT_EQ(movie->rendererParam("movie_path").toString(), "/some/movie.mov");
    // An effect inserted without a name gets "Composition <n>".
    auto bare = std::make_shared<MCComposition>();
    bare->setRendererWithName("Color");
    doc.insertObjectInCompositionsAtIndex(bare, 0);
    EXPECT_TRUE(bare->name().startsWith("Composition "));
}

// Undo of a creation removes that effect even after the list was reordered; redo brings the
// same object back with its settings.
TEST_F(ListFixture, UndoFollowsTheEffectNotItsIndex) {
    auto p = doc.createCompositionWithTypeName("Color");
    step();
    auto q = doc.createCompositionWithTypeName("Blur");
    step();
    q->setRendererParam("blurAmount", 33.0);
    // Neither this move nor the parameter change above is what the next undo reverts: it goes
    // straight to the creation of Q, now at index 0 instead of 1.
    doc.moveCompositionAtIndex(1, 0);  // Q, P
    ASSERT_EQ(doc.compositions()[0], q);
    doc.undoManager()->undo();  // undoes creating Q
    ASSERT_EQ(doc.compositions().size(), 1u);
    EXPECT_EQ(doc.compositions()[0], p);
    doc.undoManager()->redo();  // back where it was taken from
    ASSERT_EQ(doc.compositions().size(), 2u);
    EXPECT_EQ(doc.compositions()[0], q);
    EXPECT_EQ(q->document(), &doc);
    EXPECT_EQ(q->rendererParam("blurAmount").toDouble(), 33.0);
}

TEST_F(ListFixture, MovingSelectingAndDeleting) {
    auto p = doc.createCompositionWithTypeName("Color");
    auto q = doc.createCompositionWithTypeName("Blur");
    auto r = doc.createCompositionWithTypeName("Text");
    using L = std::vector<std::shared_ptr<MCComposition>>;
    // The target is a gap counted before the effect is taken out: from P, Q, R, gap 2 lies between
    // Q and R, giving Q, P, R. Moving to the end therefore takes 3, the list's size.
    doc.moveCompositionAtIndex(0, 2);
    EXPECT_EQ(doc.compositions(), (L{q, p, r}));
    EXPECT_TRUE(doc.selectedCompositionIndexes().empty());
    doc.moveCompositionAtIndex(1, 0);  // back: P, Q, R
    doc.moveCompositionAtIndex(2, 0);
    EXPECT_EQ(doc.compositions(), (L{r, p, q}));
    doc.moveCompositionAtIndex(0, 3);  // P, Q, R
    ASSERT_EQ(doc.compositions(), (L{p, q, r}));

    // With nothing selected, next starts at the first effect and previous at the last; next from
    // the last wraps round to the first.
    doc.selectNextComposition();
    EXPECT_EQ(doc.selectedComposition(), p);
    doc.setSelectedCompositionIndexes({});
    doc.selectPreviousComposition();
    EXPECT_EQ(doc.selectedComposition(), r);
    doc.selectNextComposition();
    EXPECT_EQ(doc.selectedComposition(), p);
    doc.setSelectedCompositionIndexes({0, 2});
    EXPECT_FALSE(doc.selectedComposition());
    doc.sendCompositionForward();  // two selected: nothing
    EXPECT_EQ(doc.compositions(), (L{p, q, r}));
    doc.selectComposition(q.get());
    doc.sendCompositionForward();
    EXPECT_EQ(doc.compositions(), (L{p, r, q}));
    // Selected again because moving an effect can leave the selection empty, as checked above.
    doc.selectComposition(q.get());
    doc.sendCompositionBackward();
    EXPECT_EQ(doc.compositions(), (L{p, q, r}));

    doc.selectComposition(q.get());
    // Deleting leaves the list alone in track mode, even with an effect selected.
    doc.setMode(MCTrackMode);
    doc.delete_();
    EXPECT_EQ(doc.compositions().size(), 3u);
    doc.setMode(MCComposeMode);
    doc.delete_();
    EXPECT_EQ(doc.compositions(), (L{p, r}));
    // The local pointer keeps q alive after removal, so its cleared link to the document can be
    // checked.
    EXPECT_EQ(q->document(), nullptr);
    doc.selectComposition(nullptr);
    EXPECT_TRUE(doc.selectedCompositionIndexes().empty());
}
