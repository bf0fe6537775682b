/*
 * Checks what an anchor tells its owner and what it keeps through an archive. RecordingOwner logs
 * the callbacks in the order they arrive, and Holder stands in for a document that stores probes
 * beside the anchors pointing at them. An anchor does not bring its probe into the archive by
 * itself: the link survives when something else archives the probe.
 */
#include "Sources/MCAnchor.h"

#include "Ostrel/EXTimebase.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieTracker.h"
#include "platform/KeyedArchive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct RecordingOwner : MCAnchorOwner {
    std::vector<std::string> calls;
    void updateInitialReferenceFrame() override { calls.push_back("update"); }
    void didChange() override { calls.push_back("change"); }
};

// An archive root that holds the probes unconditionally and the anchors after them, the way the
// tracker and the effects share probes inside a document.
struct Holder : plat::Codable {
    std::vector<std::shared_ptr<MCMovieProbe>> probes;
    std::vector<std::shared_ptr<MCAnchor>> anchors;
    std::string archiveClassName() const override { return "AnchorTestHolder"; }
    void encodeWithCoder(plat::KeyedArchiver& coder) const override {
        plat::ArchiveArray p, a;
        for (const auto& x : probes)
            p.emplace_back(plat::CodablePtr(x));
        for (const auto& x : anchors)
            a.emplace_back(plat::CodablePtr(x));
        coder.encodeObject(std::move(p), "probes");
        coder.encodeObject(std::move(a), "anchors");
    }
    // Reads back the anchors alone, so the test reaches a decoded probe through its anchor and
    // `probes` stays empty.
    void initWithCoder(plat::KeyedUnarchiver& coder) override {
        plat::ArchiveValue a = coder.decodeObject("anchors");
        for (const auto& v : *a.array())
            anchors.push_back(v.objectAs<MCAnchor>());
    }
};
// The name must equal the one archiveClassName returns, as it is what links the archived object to
// this type when decoding.
TARVIX_REGISTER_CODABLE(Holder, "AnchorTestHolder");

}  // namespace

TEST(Anchor, EnablingReachesTheCompositionOnlyThroughSetEnabled) {
    auto probe = std::make_shared<MCMovieProbe>();
    probe->setName("Probe 1");
    auto anchor = MCAnchor::anchorWithProbe(probe);
    EXPECT_FALSE(anchor->isEnabled());
    EXPECT_EQ(anchor->position(), (MCPoint{0, 0}));
    EXPECT_EQ(anchor->name(), "Probe 1");

    RecordingOwner owner;
    anchor->setComposition(&owner);
    anchor->setEnabledNoUpdate(true);
    EXPECT_TRUE(owner.calls.empty());
    anchor->setEnabled(true);  // unchanged value: still told
    anchor->setPosition({0.5f, -0.25f});
    // The list is compared whole, so an extra, missing or reordered call fails: one update comes
    // first, then two changes, and setEnabledNoUpdate adds nothing.
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"update", "change", "change"}));
}

TEST(Anchor, ArchiveKeepsFlagPositionAndTheSharedProbe) {
    auto probe = std::make_shared<MCMovieProbe>();
    probe->setName("Probe 3");
    auto kept = MCAnchor::anchorWithProbe(probe);
    kept->setEnabledNoUpdate(true);
    kept->setPosition({0.125f, -0.7f});
    auto orphan = MCAnchor::anchorWithProbe(std::make_shared<MCMovieProbe>());  // probe not archived

    auto holder = std::make_shared<Holder>();
    holder->probes = {probe};
    // The probe of `orphan` is not in `probes`, so that anchor must decode with a null probe
    // instead of failing the whole archive.
    holder->anchors = {kept, orphan};
    auto decoded = plat::KeyedUnarchiver::unarchivedValue(
                       plat::KeyedArchiver::archivedData(plat::CodablePtr(holder)))
                       .objectAs<Holder>();
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->anchors.size(), 2u);
    const MCAnchor& a = *decoded->anchors[0];
    EXPECT_TRUE(a.isEnabled());
    // Exact equality on purpose: -0.7f has no exact binary form, so any loss of float precision in
    // the archive would show here.
    EXPECT_EQ(a.position(), (MCPoint{0.125f, -0.7f}));
    ASSERT_TRUE(a.probe());
    EXPECT_EQ(a.probe()->name(), "Probe 3");
    EXPECT_FALSE(decoded->anchors[1]->probe());
    EXPECT_FALSE(decoded->anchors[1]->isEnabled());
}
