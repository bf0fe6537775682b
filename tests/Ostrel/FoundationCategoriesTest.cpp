/*
 * Checks free functions that encode and scramble bytes, read and format dates, make UUIDs and hand
 * blocks to threads. Two date conventions must not be mixed: EXIF text is read as UTC, while the
 * year-month-day texts are read and written in local time. The thread test depends on its order:
 * start the worker, queue blocks on it, then stop it and check that a block is refused.
 */
#include "Ostrel/EXFoundationCategories.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QThread>
#include <QTimeZone>

#include <gtest/gtest.h>

#include "TestSupport.h"

#include <atomic>
#include <memory>

namespace {
std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
}  // namespace

TEST(FoundationData, HexAndBase32FollowRfc4648) {
    EXPECT_EQ(ex_hexString({0x00, 0xAB}), "00ab");
    EXPECT_EQ(ex_hexString({}), "");

    // Five bits make one digit, and a short last group is filled with zero bits, without '='
    // padding: 0xFF gives 11111 and 11100, digits 31 and 28, hence "74". Six zero bytes are 48
    // bits and need ten digits, so leading zeros are kept.
    struct Case { std::vector<uint8_t> in; const char* base32; };
    const Case cases[] = {
        {bytes(""), ""},           {bytes("f"), "MY"},         {bytes("fo"), "MZXQ"},
        {bytes("foo"), "MZXW6"},   {bytes("foob"), "MZXW6YQ"}, {bytes("fooba"), "MZXW6YTB"},
        {bytes("foobar"), "MZXW6YTBOI"}, {bytes("hello"), "NBSWY3DP"}, {{0xFF}, "74"},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "AAAAAAAAAA"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ex_base32String(c.in), c.base32) << ex_hexString(c.in);
}

TEST(FoundationData, MD5FollowsRfc1321) {
    struct Case { std::string in; const char* hex; };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ex_hexMD5(c.in), c.hex) << c.in;
        EXPECT_EQ(ex_hexMD5(bytes(c.in)), c.hex);
    }
    EXPECT_EQ(ex_MD5(bytes("abc")).size(), 16u);
    // The digits encode the 16 raw digest bytes; encoding the hex text instead would give 52
    // digits.
    EXPECT_EQ(ex_base32MD5("abc"), ex_base32String(ex_MD5(bytes("abc"))));
    EXPECT_EQ(ex_base32MD5("abc").size(), 26u);  // 128 bits in 5-bit digits, no padding
}

TEST(FoundationData, ScramblingIsReversible) {
    // Two equal zero bytes come out as 0x01 and 0xFF, so the result depends on more than a byte's
    // own value.
    EXPECT_EQ(ex_scrambledData(std::vector<uint8_t>{0x00, 0x00, 0xFF}), (std::vector<uint8_t>{0x01, 0xFF, 0x00}));
    std::vector<uint8_t> all;
    for (int i = 0; i < 256; ++i)
        all.push_back(uint8_t(i));
    EXPECT_EQ(ex_unscrambledData(ex_scrambledData(all)), all);

    const std::string text = "Grüße, 日本";
    EXPECT_EQ(ex_stringWithScrambledData(ex_scrambledData(text)), text);
    EXPECT_EQ(ex_stringWithScrambledData({}), "");
}

TEST(FoundationDates, ReadsTextsAndRejectsIncompleteOnes) {
    QDateTime exif = ex_dateFromExifDateString("2011:05:03 10:20:30");
    ASSERT_TRUE(exif.isValid());
    EXPECT_EQ(exif.toUTC(), QDateTime(QDate(2011, 5, 3), QTime(10, 20, 30), QTimeZone::utc()));
    for (const char* bad : {"", "0000:00:00 00:00:00", "2011:05:03", "2011:13:03 10:20:30", "yesterday"})
        EXPECT_FALSE(ex_dateFromExifDateString(bad).isValid()) << bad;

    // Single-digit months and days are accepted, and the result is midnight at the start of that
    // local day.
    QDateTime day = ex_dateWithStandardYearMonthDayRepresentation("2011-5-3");
    ASSERT_TRUE(day.isValid());
    EXPECT_EQ(day.toLocalTime().date(), QDate(2011, 5, 3));
    EXPECT_EQ(day.toLocalTime().time(), QTime(0, 0));
    // 30 February is refused rather than carried over into March.
    for (const char* bad : {"2011-05", "", "2011-02-30", "a-b-c"})
        EXPECT_FALSE(ex_dateWithStandardYearMonthDayRepresentation(bad).isValid()) << bad;
}

TEST(FoundationDates, FormatsInLocalTime) {
    // Built in local time, so the expected texts hold in whatever zone the machine is set to; 25
    // ms must print as three digits, 025.
    const QDateTime date(QDate(2011, 5, 3), QTime(9, 8, 7, 25), Qt::LocalTime);
    EXPECT_EQ(ex_standardYearMonthDayRepresentation(date), "2011-05-03");
    EXPECT_EQ(ex_accurateLoggingRepresentation(date), "2011-05-03 09:08:07.025");
    EXPECT_EQ(ex_accurateLoggingRepresentationNoDay(date), "09:08:07.025");
    EXPECT_EQ(ex_standardYearMonthDayHourMinuteRepresentation(date), "2011-05-03-09-08");
    // Milliseconds of times before 2001 are not negative.
    const QDateTime old(QDate(1999, 12, 31), QTime(23, 59, 59, 250), Qt::LocalTime);
    EXPECT_EQ(ex_accurateLoggingRepresentationNoDay(old), "23:59:59.250");
}

TEST(FoundationStrings, NewUUIDsAreCanonicalAndDistinct) {
    const std::string a = ex_stringWithNewUUID(), b = ex_stringWithNewUUID();
    QRegularExpression form("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    EXPECT_TRUE(form.match(QString::fromStdString(a)).hasMatch()) << a;
    EXPECT_NE(a, b);
}

TEST(FoundationThreads, PerformBlockRunsOnTheTargetThread) {
    // Event loops of threads need the application object.
    int argc = 1;
    // QCoreApplication keeps a reference to argc and uses argv while it lives, so these locals are
    // declared before app and outlive it.
    char name[] = "ostrel_tests";
    char* argv[] = {name, nullptr};
    std::unique_ptr<QCoreApplication> app;
    if (!QCoreApplication::instance())
        app = std::make_unique<QCoreApplication>(argc, argv);

    QThread worker;
    worker.start();
    // A block the caller waits for, run on the worker.
    const auto performWaiting = [&worker](const std::function<void()>& block) {
        bool performed = false;
        tarvix_test::blockingWait("the block to run on the worker thread", [&] { performed = ex_performBlock(block, &worker, true); });
        return performed;
    };
    std::atomic<QThread*> ranOn{nullptr};
    ASSERT_TRUE(performWaiting([&] { ranOn = QThread::currentThread(); }));
    EXPECT_EQ(ranOn.load(), &worker);

    std::atomic<int> later{0};
    // Without waiting, true says that the block was accepted, not that it has run; the empty
    // waiting block below marks the point by which it has.
    ASSERT_TRUE(ex_performBlock([&] { later = 1; }, &worker, false));
    ASSERT_TRUE(performWaiting([] {}));  // queued calls run in order
    EXPECT_EQ(later.load(), 1);

    // On the calling thread with waiting it runs at once.
    bool inline_ = false;
    // Queueing here would deadlock: the thread that waits is the one that would have to run the
    // block.
    EXPECT_TRUE(ex_performBlock([&] { inline_ = true; }, QThread::currentThread(), true));
    EXPECT_TRUE(inline_);
    EXPECT_FALSE(ex_performBlock([] {}, nullptr, true));
    // quit() ends the event loop and wait() joins the thread, since a QThread must not be
    // destroyed while it still runs.
    worker.quit();
    EXPECT_TRUE(tarvix_test::waitFor("the worker thread to end", [&] { return worker.isFinished(); },
                                     [] { return std::string("it still runs"); }));
    worker.wait();
    EXPECT_FALSE(ex_performBlock([] {}, &worker, true));  // would wait for ever
}
