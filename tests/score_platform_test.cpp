// Zip archives, XML text helpers and half-to-even rounding.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/errors.h"
#include "platform/rounding.h"
#include "platform/xml_text.h"
#include "platform/zip_archive.h"

namespace fs = std::filesystem;

namespace {

// The gp fixtures live under the test data root named by QUENFOLD_TEST_DATA.
const fs::path GP_DIR = fs::path(QUENFOLD_TEST_DATA) / "gp";

fs::path temp_dir() {
    // The process id plus the test name keeps concurrent runs and separate tests apart. The
    // directory is emptied first so that leftovers from an earlier run cannot satisfy a check.
    fs::path dir = fs::temp_directory_path() /
                   ("quenfold_platform_" + std::to_string(::getpid()) + "_" +
                    std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

template <typename E, typename F>
std::string message_of(F&& f) {
    // Returns what() of the first E thrown; an exception of any other type propagates and fails
    // the test.
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    // When nothing was thrown, records a failure and returns an empty message, so the caller's
    // find checks fail too.
    ADD_FAILURE() << "no exception of the expected kind";
    return "";
}

TEST(Rounding, HalfEvenOnTheStoredBinaryValue) {
    struct Case {
        double x;
        int places;
        double expected;
    };
    const Case cases[] = {
        {2.675, 2, 2.67},      // stored just below the half
        {0.125, 2, 0.12},      // exact tie, to even
        {0.375, 2, 0.38},      // exact tie, to even (up)
        {-0.125, 2, -0.12},    // ties to even on negative values too
        {0.21875, 4, 0.2188},  // 7/32: tie, 7 is odd -> up
        {0.03125, 4, 0.0312},  // 1/32: tie, 2 is even -> down
        {1.0 / 3.0, 4, 0.3333}, {2.0 / 3.0, 4, 0.6667}, {0.1 + 0.2, 4, 0.3},
        {2.5, 0, 2.0},          {1e20, 4, 1e20},
    };
    // EXPECT_EQ compares exact doubles, so each result must be the very double of its literal. For
    // example, 0.1 + 0.2 is stored just above 0.3 and must come back as 0.3, and 1e20 must come
    // back unchanged.
    for (const Case& c : cases) {
        EXPECT_EQ(platform::round_half_even(c.x, c.places), c.expected)
            << c.x << " to " << c.places << " places";
    }
}

TEST(Rounding, IntegerHalfEven) {
    // 0.49999999999999994 is the largest double below 0.5 and must give 0, even though x + 0.5
    // rounds to 1.0 in double arithmetic. 159.5 and 160.5 both go to the even 160.
    const std::pair<double, std::int64_t> cases[] = {
        {2.5, 2},     {3.5, 4},    {-0.5, 0}, {-1.5, -2}, {0.49999999999999994, 0},
        {159.5, 160}, {160.5, 160}};
    for (auto [x, expected] : cases)
        EXPECT_EQ(platform::round_int_half_even(x), expected) << x;
}

TEST(XmlText, IntegersAreStrict) {
    EXPECT_EQ(platform::parse_int("42", "n"), 42);
    EXPECT_EQ(platform::parse_int(" -7 \n", "n"), -7);
    EXPECT_EQ(platform::parse_int("+3", "n"), 3);
    // Rejected inputs include empty or blank text, a decimal point, letters, inner whitespace,
    // doubled or mixed signs, and hex and exponent forms. Surrounding whitespace and one leading
    // plus are accepted above.
    for (const char* bad : {"", "  ", "4.0", "x", "3 4", "++3", "+-3", "0x10", "1e3"}) {
        std::string msg =
            message_of<platform::FormatError>([&] { platform::parse_int(bad, "Bar"); });
        // The message carries the label passed as the second argument, here "Bar".
        EXPECT_NE(msg.find("Bar: not an integer"), std::string::npos) << "'" << bad << "': " << msg;
    }
}

TEST(XmlText, NumbersAndTokens) {
    EXPECT_EQ(platform::parse_double(" 95.5 ", "v"), 95.5);
    EXPECT_EQ(platform::parse_double("-1e3", "v"), -1000.0);
    EXPECT_EQ(platform::parse_double("+120", "v"), 120.0);
    // Unlike integers, exponent forms are accepted here; a comma decimal, mixed signs and a second
    // token are not.
    for (const char* bad : {"", "abc", "1,5", "+-1", "120 2"}) {
        EXPECT_THROW(platform::parse_double(bad, "v"), platform::FormatError) << bad;
    }
    // Splits on spaces, tabs and newlines and drops empty pieces. The views point into the
    // argument, which here is a literal.
    auto tokens = platform::split_ws(" 0 -1\t -1\n-1 ");
    EXPECT_EQ(tokens, (std::vector<std::string_view>{"0", "-1", "-1", "-1"}));
    EXPECT_TRUE(platform::split_ws(" \n ").empty());
    EXPECT_EQ(platform::strip("\n  Drums \t"), "Drums");
}

TEST(ZipArchive, ReadsAMemberOfARealScore) {
    std::string xml = platform::read_zip_member(GP_DIR / "tuplets.gp", "Content/score.gpif");
    // rfind from position 0 tests only for a prefix, so the member must begin with the XML
    // declaration.
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
    EXPECT_NE(xml.find("<PrimaryTuplet num=\"3\" den=\"2\" />"), std::string::npos);
}

TEST(ZipArchive, RewriteKeepsEveryEntryRecord) {
    // Guitar Pro stores a zero DOS date (shown as 1980-00-00), which no calendar date maps back to:
    // the raw fields must survive a rewrite, as must the order, the methods and the content.
    std::vector<platform::ZipEntry> original = platform::read_zip_entries(GP_DIR / "tuplets.gp");
    ASSERT_GT(original.size(), 5u);
    EXPECT_EQ(original.front().name, "Content/");
    EXPECT_EQ(original.front().compression, platform::ZIP_METHOD_STORE);

    // DOS dates pack the years since 1980 from bit 9, the month from bit 5 and the day in the low
    // five bits. Giving entry 3 a real date next to the zero dates of the others checks that both
    // kinds survive.
    original[3].dos_date = (45 << 9) | (6 << 5) | 17;  // 2025-06-17 13:42:10
    // DOS times pack the hour from bit 11, the minute from bit 5 and half the seconds in the low
    // five bits, so 5 means 10 seconds.
    original[3].dos_time = (13 << 11) | (42 << 5) | 5;
    // Switching entry 4 to the store method checks that each entry is written with the method it
    // carries.
    original[4].compression = platform::ZIP_METHOD_STORE;
    fs::path copy = temp_dir() / "copy.gp";
    platform::write_zip(copy, original);

    std::vector<platform::ZipEntry> again = platform::read_zip_entries(copy);
    ASSERT_EQ(again.size(), original.size());
    for (std::size_t i = 0; i < again.size(); ++i) {
        SCOPED_TRACE(original[i].name);
        EXPECT_EQ(again[i].name, original[i].name);
        EXPECT_EQ(again[i].dos_date, original[i].dos_date);
        EXPECT_EQ(again[i].dos_time, original[i].dos_time);
        EXPECT_EQ(again[i].compression, original[i].compression);
        EXPECT_EQ(again[i].data, original[i].data);
    }
    // list_zip_entries returns the same records without their contents, as the empty data of entry
    // 5 shows.
    std::vector<platform::ZipEntry> listed = platform::list_zip_entries(copy);
    ASSERT_EQ(listed.size(), original.size());
    EXPECT_TRUE(listed[5].data.empty());
}

TEST(ZipArchive, FailuresNameTheFileAndTheFault) {
    fs::path dir = temp_dir();
    fs::path text = dir / "notes.gp";
    // Plain text in a .gp file must fail as a format fault that names the path.
    std::ofstream(text) << "this is not an archive";
    std::string msg = message_of<platform::FormatError>(
        [&] { platform::read_zip_member(text, "Content/score.gpif"); });
    EXPECT_NE(msg.find(text.string()), std::string::npos) << msg;
    EXPECT_NE(msg.find("not a zip archive"), std::string::npos) << msg;

    fs::path other = dir / "other.gp";
    platform::ZipEntry entry;
    entry.name = "VERSION";
    entry.data = "7.0";
    // A valid archive that lacks the requested member gives a distinct message quoting the member
    // name.
    platform::write_zip(other, {entry});
    msg = message_of<platform::FormatError>(
        [&] { platform::read_zip_member(other, "Content/score.gpif"); });
    EXPECT_NE(msg.find(other.string()), std::string::npos) << msg;
    EXPECT_NE(msg.find("no member \"Content/score.gpif\""), std::string::npos) << msg;

    // A path that does not exist raises NotFoundError, not FormatError.
    EXPECT_THROW(platform::read_zip_member(dir / "missing.gp", "VERSION"), platform::NotFoundError);
}

}  // namespace

namespace {

// Reads the four bytes at `at` as a little-endian value, starting from the highest byte and
// shifting each one up.
std::uint32_t read_le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// Writes v back in the same little-endian order, lowest byte first.
void write_le32(std::string& b, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i)
        b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Rewrites the uncompressed size that the local and central headers of a one-member archive
// claim, leaving the compressed data as it is.
void claim_uncompressed_size(const fs::path& archive, std::uint32_t claimed) {
    std::ifstream in(archive, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // This is the central directory header signature. With one member there is only one such
    // header, and rfind finds it after the local header and data.
    std::size_t central = b.rfind(std::string("PK\x01\x02", 4));
    ASSERT_NE(central, std::string::npos);
    // Offset 24 of a central directory header holds the uncompressed size.
    write_le32(b, central + 24, claimed);
    // Offset 42 of the central header gives the local header's position, and the local header
    // keeps its uncompressed size at offset 22. Both are rewritten so that the two headers agree.
    write_le32(b, read_le32(b, central + 42) + 22, claimed);
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << b;
}

// Writes an archive whose single member is Content/score.gpif, the member the reader looks up.
fs::path one_member_archive(const fs::path& dir, const std::string& data) {
    platform::ZipEntry entry;
    entry.name = "Content/score.gpif";
    entry.data = data;
    fs::path path = dir / "bomb.gp";
    platform::write_zip(path, {entry});
    return path;
}

TEST(ZipArchive, MemberExpansionIsCappedWhateverTheHeadersClaim) {
    fs::path dir = temp_dir();
    const std::string refused = "expands to more than 64 MB";

    // Headers claiming 100 MB for a 1 KB member: refused before any allocation.
    fs::path lying = one_member_archive(dir, std::string(1000, 'x'));
    // 100u << 20 is 104857600 bytes, far over the 64 MB cap, while the member really holds 1000
    // bytes.
    claim_uncompressed_size(lying, 100u << 20);
    std::string msg = message_of<platform::FormatError>(
        [&] { platform::read_zip_member(lying, "Content/score.gpif"); });
    EXPECT_NE(msg.find(lying.string()), std::string::npos) << msg;
    EXPECT_NE(msg.find(refused), std::string::npos) << msg;

    // Headers claiming 1 KB for a member that really expands past the cap: reading stops once
    // it passes the claimed size.
    fs::path bomb = one_member_archive(dir, std::string((64u << 20) + 1, '\0'));
    claim_uncompressed_size(bomb, 1000);
    msg = message_of<platform::FormatError>(
        [&] { platform::read_zip_member(bomb, "Content/score.gpif"); });
    EXPECT_NE(msg.find(bomb.string()), std::string::npos) << msg;
    EXPECT_NE(msg.find("Content/score.gpif"), std::string::npos) << msg;
    // read_zip_entries, which reads the data of every member, refuses the same archive.
    EXPECT_THROW(platform::read_zip_entries(bomb), platform::FormatError);
    fs::remove_all(dir);
}

TEST(ZipArchive, HonestMemberJustPastTheCapIsRefusedAndOneAtItIsRead) {
    fs::path dir = temp_dir();
    fs::path path = one_member_archive(dir, std::string(5000, 'a'));
    // The third argument lowers the cap, and a member of exactly that size is read in full.
    EXPECT_EQ(platform::read_zip_member(path, "Content/score.gpif", 5000).size(), 5000u);
    // With the cap one byte below the member's size, the same member is refused with the cap
    // message naming it.
    std::string msg = message_of<platform::FormatError>(
        [&] { platform::read_zip_member(path, "Content/score.gpif", 4999); });
    EXPECT_NE(msg.find("Content/score.gpif\" expands to more than"), std::string::npos) << msg;
    fs::remove_all(dir);
}

}  // namespace
