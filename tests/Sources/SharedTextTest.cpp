// Objects read from a document keep the texts (and lists) they read as the archive's own shared
// values: a document whose objects all name one long text costs about what the text costs once,
// to open and to save again, never a copy per object.
#include "Ostrel/EXAlgebricChannel.h"
#include "Ostrel/EXChannelGroup.h"
#include "Ostrel/EXConstantChannel.h"
#include "Ostrel/EXResource.h"
#include "Ostrel/EXTimedBoolean.h"
#include "Ostrel/EXTimebase.h"
#include "Sources/MCComposition.h"
#include "Sources/MCMovieProbe.h"
#include "Sources/MCMovieTracker.h"
#include "morph/QMTexture.h"
#include "platform/CompositionRenderer.h"
#include "platform/EXException.h"
#include "platform/PropertyList.h"

#include "AllocationMeter.h"
#include "BinaryPlist.h"
#include "CraftedDocuments.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

plat::ArchiveValue textValue(const std::string& text) { return plat::ArchiveValue(text); }

// Writes a time of zero at 600 ticks a second, enough for the objects that store times beside
// their texts.
void storeTime(plat::KeyedArchiver& c, const char* key) { ex_encodeTimeValue(c, ex_time_value_make(600, 0), key); }

}  // namespace

// Every row runs the same course: store its objects, archive them, open the archive under an
// allocation meter, check the objects, then save and open them once more. The limits grow with the
// archive, one copy of the text and a fixed share per object, so a text copied by each object goes
// past them.
TEST(SharedText, DocumentsWhoseObjectsNameOneLongTextOpenAndSaveAtTheCostOfOne) {
    const std::string text(1 << 20, 'x');  // one megabyte
    // Growing by two from one character, the length stays odd: the loop appends at 32 763, then
    // stops at 32 765, since another "+x" would reach 32 767.
    std::string formula = "x";            // the longest formula there is, 32 766 characters
    while (formula.size() + 2 < 32767) formula += "+x";
    // The form that interpreters stored with mode 1 give back as their expression; those with mode
    // 0 give the formula itself.
    const std::string tFormula = ex_tStringFromXString(formula);
    // Measured here rather than fixed as a number, so the rows' limits follow whatever size the
    // parser's trees have.
    size_t tree = 0;  // what one parse of the formula holds
    {
        // The meter has to be set up before the interpreter, so that all the interpreter allocates
        // counts towards the peak.
        tarvix_test::AllocationMeter meter;
        EXAlgebricInterpreter one;
        ASSERT_TRUE(one.setExpression(formula, 1));
        tree = meter.peakBytes();
    }

    // A row with a refusal leaves `holds` empty, and the loop below leaves such a row before it
    // would call it. Calling an empty std::function throws.
    struct Row {
        const char* name;
        size_t count;       // objects that name the text
        bool binary;        // the archive in the binary form
        // Counted eight times in the limit for opening. Zero leaves just the archive's size,
        // `madeBytes` and 8192 bytes for each object to pay for everything.
        size_t textBytes;   // what the text they name takes
        size_t madeBytes;   // what it is made into once (a formula's trees)
        std::function<std::shared_ptr<tarvix_test::StoredObject>(size_t i)> store;
        // What object i read back holds of the text (its copy when it makes one of its own).
        std::function<bool(const plat::CodablePtr&, size_t i)> holds;
        // Refused documents: what the refusal names, found before what it names is made.
        const char* refusal = nullptr;
    };
    auto object = [](const char* className, std::function<void(plat::KeyedArchiver&)> write) {
        return tarvix_test::storedObject(className, std::move(write));
    };
    auto interpreters = [&](size_t i) {
        // `i` is captured by value because the writer may run after this call has returned, when a
        // reference to the parameter would dangle. The formula lives as long as the test, so a
        // reference to it will do.
        return object("EXAlgebricInterpreter", [&, i](plat::KeyedArchiver& c) {
            c.encodeObject(textValue(formula), "algebricString");
            // The modes alternate, so the document needs the formula parsed in two ways; that is
            // why the interpreter rows allow for two trees.
            c.encodeInt32(int32_t(i % 2), "mode");
        });
    };
    // An object of another class casts to null and counts as not holding the text. The loop checks
    // the first and the last object, 0 and 1999 (or 199), so one of each mode is compared.
    auto interpreterHolds = [&](const plat::CodablePtr& o, size_t i) {
        auto e = std::dynamic_pointer_cast<EXAlgebricInterpreter>(o);
        return e && e->hasFormula() && e->expression() == (i % 2 ? tFormula : formula);
    };
    // A list of ranges: one range named again and again.
    const size_t rangeCount = 2000;
    // The one dictionary is built first and then repeated 2000 times, so all entries name the same
    // two time objects. The range runs from 0 to 600 ticks at 600 a second, that is one second.
    plat::ArchiveArray storedRanges(rangeCount, plat::ArchiveValue(plat::ArchiveDictionary{
        {"start", plat::CodablePtr(EXTime::timeWithTimeValue(ex_time_value_make(600, 0)))},
        {"stop", plat::CodablePtr(EXTime::timeWithTimeValue(ex_time_value_make(600, 600)))},
        {"value", true}}));
    const plat::ArchiveValue rangeList(std::move(storedRanges));
    // Effects whose parameter "value" is a picture or a colour.
    using tarvix_test::storedEffect;
    // Anything but an effect gives an invalid QVariant, which turns into an invalid colour or a
    // null picture, so the checks that use it fail instead of crashing.
    auto parameterOf = [](const plat::CodablePtr& o) {
        auto e = std::dynamic_pointer_cast<MCComposition>(o);
        return e ? e->rendererParams().value("value") : QVariant();
    };
    // Eight different pictures of 8000 x 8000 pixels, some 8 KB each: 2 GB once decoded.
    std::vector<QByteArray> largePictures;
    // At four bytes a pixel one of these takes 8000 x 8000 x 4 = 256 MB, so a single decoded
    // picture already shows in the peak.
    for (int i = 0; i < 8; ++i) largePictures.push_back(tarvix_test::oneBitPng(8000, 8000, i));
    // Pictures that the document's budget (a 100 KB name makes it some 42 MB) holds one by one,
    // not two together: 6.25 million pixels, 25 MB each.
    const std::string padding(100 << 10, 'p');
    // Alone, 25 MB stays under 42 MB; a second picture brings the sum to 50 MB. The refusal
    // therefore depends on adding up the pictures of the whole document, not on judging each by
    // itself.
    std::vector<QByteArray> budgetPictures;
    for (int i = 0; i < 8; ++i) budgetPictures.push_back(tarvix_test::oneBitPng(2500, 2500, i));
    // Decoded it takes 512 x 256 x 4 = 524 288 bytes. Its row allows for two such blocks as made
    // data, one for each of the two effects.
    const QByteArray smallPicture = tarvix_test::oneBitPng(512, 256, 3);
    // Colours whose component text is one 4 MB block, a million numbers after the four used.
    const plat::ArchiveValue longColour = tarvix_test::storedColour(tarvix_test::longColourText("0.25 0.5 0.75 1", 4 << 20));
    // Counts must be two or more, because the check of the first and last object steps by count -
    // 1. Where a row's objects differ, `store` tells them apart by the index; the others ignore
    // it.
    const Row rows[] = {
        {"expression interpreters (XML)", 2000, false, formula.size(), 2 * tree, interpreters, interpreterHolds},
        {"expression interpreters (binary)", 200, true, formula.size(), 2 * tree, interpreters, interpreterHolds},
        {"expression channels", 1000, false, formula.size(), tree,
         [&](size_t) {
             return object("EXAlgebricChannel", [&](plat::KeyedArchiver& c) {
                 c.encodeObject(textValue("f"), "name");
                 // Index 1 gives each channel an interpreter of mode 1, so the row needs just one
                 // tree and its check expects the converted formula.
                 c.encodeObject(plat::CodablePtr(interpreters(1)), "interpreter");
             });
         },
         [&](const plat::CodablePtr& o, size_t) {
             auto e = std::dynamic_pointer_cast<EXAlgebricChannel>(o);
             return e && e->expression() == tFormula;
         }},
        {"channel names", 64, false, text.size(), 0,
         [&](size_t) { return object("EXConstantChannel", [&](plat::KeyedArchiver& c) { c.encodeObject(textValue(text), "name"); }); },
         [&](const plat::CodablePtr& o, size_t) {
             auto e = std::dynamic_pointer_cast<EXChannel>(o);
             return e && e->name() == text;
         }},
        {"channel group names", 64, true, text.size(), 0,
         [&](size_t) { return object("EXChannelGroup", [&](plat::KeyedArchiver& c) { c.encodeObject(textValue(text), "name"); }); },
         [&](const plat::CodablePtr& o, size_t) {
             auto e = std::dynamic_pointer_cast<EXChannelGroup>(o);
             return e && e->name() == text;
         }},
        {"timebase names", 64, false, text.size(), 0,
         [&](size_t) {
             return object("EXTimebase", [&](plat::KeyedArchiver& c) {
                 c.encodeObject(textValue(text), "EXTimebase_name");
                 c.encodeInt32(0, "EXTimebase_type");
                 for (const char* key : {"EXTimebase_beginning", "EXTimebase_end", "EXTimebase_period"}) storeTime(c, key);
             });
         },
         [&](const plat::CodablePtr& o, size_t) {
             auto e = std::dynamic_pointer_cast<EXTimebase>(o);
             return e && e->name() == text;
         }},
        {"resource paths", 32, false, text.size(), 0,
         [&](size_t) {
             return object("EXResource", [&](plat::KeyedArchiver& c) {
                 // Five keys in 32 objects name the text 160 times, which would be 160 MB if each
                 // name kept a copy.
                 for (const char* key : {"EX_sourceFilename", "EX_internalFilename", "EX_internalSubpath",
                                         "EX_externalAbsoluteFilename", "EX_externalRelativeFilename"})
                     c.encodeObject(textValue(text), key);
             });
         },
         [&](const plat::CodablePtr& o, size_t) {
             auto e = std::dynamic_pointer_cast<EXResource>(o);
             return e && e->sourceFilename() == text && e->internalFilename() == text && e->internalSubpath() == text;
         }},
        {"texture names and attachments", 64, false, text.size(), 0,
         [&](size_t) {
             return object("QMTexture", [&](plat::KeyedArchiver& c) {
                 c.encodeObject(textValue(text), "QMTexture_resourceKey");
                 c.encodeObject(textValue(text), "GV_filename");
                 // Here the text is a dictionary's key, so keys have to be shared like values; the
                 // 1 stored under it is what the check looks up.
                 c.encodeObject(plat::ArchiveDictionary{{textValue(text), 1}}, "QMTexture_attachements");
             });
         },
         [&](const plat::CodablePtr& o, size_t) {
             auto e = std::dynamic_pointer_cast<QMTexture>(o);
             return e && e->resourceKey() == text && e->filename() == text && e->attachmentForKey(text).integer() == 1;
         }},
        {"timed booleans", 64, false, rangeCount * sizeof(EXTimedBoolean::range), 0,
         [&](size_t) { return object("EXTimedBoolean", [&](plat::KeyedArchiver& c) { c.encodeObject(rangeList, "EXTimedBoolean_ranges"); }); },
         [&](const plat::CodablePtr& o, size_t) {
             auto e = std::dynamic_pointer_cast<EXTimedBoolean>(o);
             // All stored ranges carry the value true, so asking for true must return the full
             // 2000.
             return e && e->timeRangesForValue(true).size() == rangeCount;
         }},
        {"probe names", 64, false, text.size(), 0,
         [&](size_t) { return object("MCMovieProbe", [&](plat::KeyedArchiver& c) { c.encodeObject(textValue(text), "MCMovieProbe_name"); }); },
         [&](const plat::CodablePtr& o, size_t) {
             auto e = std::dynamic_pointer_cast<MCMovieProbe>(o);
             return e && e->name() == text;
         }},
        {"tracker movie paths", 64, false, text.size(), 0,
         [&](size_t) {
             return object("MCMovieTracker", [&](plat::KeyedArchiver& c) { c.encodeObject(textValue(text), "EX_relativeMoviePath"); });
         },
         [&](const plat::CodablePtr& o, size_t) {
             auto e = std::dynamic_pointer_cast<MCMovieTracker>(o);
             return e && e->relativeMoviePath() == text;
         }},
        {"effect names and parameters", 64, true, text.size(), 0,
         [&](size_t) {
             return object("MCComposition", [&](plat::KeyedArchiver& c) {
                 c.encodeObject(textValue(text), "EX_name");
                 c.encodeObject(textValue(text), "MCComposition_quartzRendererName");
                 c.encodeObject(plat::ArchiveDictionary{{"param", textValue(text)}}, "MCComposition_rendererParams");
             });
         },
         [&](const plat::CodablePtr& o, size_t) {
             auto e = std::dynamic_pointer_cast<MCComposition>(o);
             // Lengths are enough for a text of one repeated letter. A QString takes two bytes a
             // character, so the megabyte becomes two, which the eightfold allowance covers.
             return e && e->name().size() == qsizetype(text.size()) &&
                    e->rendererParams().value("param").toString().size() == qsizetype(text.size());
         }},
        {"effect colours sharing one 4 MB text", 10, true, 0, 0,
         [&](size_t) { return storedEffect(longColour); },
         [&](const plat::CodablePtr& o, size_t) { return parameterOf(o).value<QColor>() == QColor::fromRgbF(0.25f, 0.5f, 0.75f, 1.0f); }},
        {"effect pictures", 2, false, 512 * 256 * 4, 2 * 512 * 256 * 4,
         [&](size_t) { return storedEffect(tarvix_test::storedPicture(smallPicture)); },
         [&](const plat::CodablePtr& o, size_t) {
             auto image = parameterOf(o).value<plat::ImageRef>();
             return image && image->representations().size() == 1 && image->representations()[0].pixelsWide() == 512 &&
                    image->representations()[0].pixelsHigh() == 256;
         }},
        {"effect pictures of 8000 x 8000 pixels", 8, false, 0, 0,
         [&](size_t i) { return storedEffect(tarvix_test::storedPicture(largePictures[i])); }, nullptr,
         "a picture declaring 8000 x 8000 pixels"},
        {"effect pictures within the budget one by one", 8, false, padding.size(), 0,
         [&](size_t i) { return storedEffect(tarvix_test::storedPicture(budgetPictures[i]), i == 0 ? padding : "Crafted"); }, nullptr,
         "a picture declaring 2500 x 2500 pixels"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        plat::ArchiveArray objects;
        for (size_t i = 0; i < row.count; ++i) objects.emplace_back(plat::CodablePtr(row.store(i)));
        std::vector<uint8_t> archive = plat::KeyedArchiver::archivedData(std::move(objects));
        // Has to come before the limits are worked out, since they and the expansion budget use
        // the size of the archive that is really opened.
        if (row.binary) archive = tarvix_test::binaryForm(archive);
        ASSERT_FALSE(archive.empty());
        // What opening may take beyond the text: the archive, its tree, the objects themselves.
        const size_t allowed = 3 * archive.size() + 8 * row.textBytes + row.madeBytes + row.count * 8192;

        // Declared outside the metered block, as the objects read are checked and saved after the
        // meter is gone.
        plat::ArchiveValue read;
        std::string refusal;
        size_t openPeak = 0;
        {
            tarvix_test::AllocationMeter meter;
            try {
                read = plat::KeyedUnarchiver::unarchivedValue(archive);
            } catch (const EXException& e) {
                // Caught inside the metered block, so what was allocated before the refusal still
                // counts in the peak. An exception of another type ends the test.
                refusal = e.reason();
            }
            openPeak = meter.peakBytes();
        }
        if (row.refusal) {  // (refused before the document's budget is spent)
            // A document that opens after all leaves `refusal` empty, so the search finds nothing
            // and the row fails.
            EXPECT_NE(refusal.find(row.refusal), std::string::npos) << "refused: " << refusal;
            EXPECT_LT(openPeak, plat::plistExpansionBudget(archive.size())) << "opening held " << openPeak << " bytes";
            continue;
        }
        EXPECT_EQ(refusal, "");
        // Moves on to the next row, so one archive that fails to open does not hide the results of
        // the others.
        if (!read.array()) continue;
        ASSERT_EQ(read.array()->size(), row.count);
        // Steps from the first object straight to the last: with 64 objects `i` is 0, then 63,
        // then 126, which ends the loop.
        for (size_t i = 0; i < row.count; i += row.count - 1)
            EXPECT_TRUE(row.holds((*read.array())[i].object(), i)) << "object " << i;
        // For the channel names, with the text written once, the limit is about 3 + 8 + 0.5 = 11.5
        // MB; 64 separate copies would take 64 MB.
        EXPECT_LT(openPeak, allowed) << "opening held " << openPeak << " bytes";

        // Saving them all may take what saving one of them takes, once.
        size_t saveOne = 0;
        {
            tarvix_test::AllocationMeter meter;
            plat::KeyedArchiver::archivedData(read.array()->front());
            saveOne = meter.peakBytes();
        }
        std::vector<uint8_t> saved;
        size_t savePeak = 0;
        {
            tarvix_test::AllocationMeter meter;
            // `saved` is filled while the meter runs, so the finished archive is part of the peak.
            saved = plat::KeyedArchiver::archivedData(read);
            savePeak = meter.peakBytes();
        }
        EXPECT_LT(savePeak, allowed + 2 * saveOne) << "saving held " << savePeak << " bytes, one object " << saveOne;
        // Opens what the archiver itself wrote, without conversion to the binary form even in the
        // binary rows, to show that saving shared texts loses none of them.
        const plat::ArchiveValue again = plat::KeyedUnarchiver::unarchivedValue(saved);
        ASSERT_TRUE(again.array() && again.array()->size() == row.count);
        EXPECT_TRUE(row.holds(again.array()->back().object(), row.count - 1));
    }
}
