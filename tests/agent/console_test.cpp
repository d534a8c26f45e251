#include "agent/console.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "support.h"

namespace ravo::agent {
namespace {

TEST(ConsoleTest, ClockTimeUsesTwelveHours) {
    struct Case {
        std::int64_t secs_of_day;
        std::int32_t offset;
        const char* want;
    } cases[] = {
        {21 * 3600 + 5 * 60, 0, "9:05PM"}, {9 * 3600 + 5 * 60, 0, "9:05AM"}, {0, 0, "12:00AM"},
        {12 * 3600 + 59 * 60, 0, "12:59PM"}, {23 * 3600, 2 * 3600, "1:00AM"}, {30 * 60, -3600, "11:30PM"},
    };
    const std::int64_t day = 1767225600;  // 2026-01-01T00:00:00Z
    for (const auto& c : cases) EXPECT_EQ(clock_time(Time{day + c.secs_of_day, 0, c.offset}), c.want) << c.want;
}

TEST(ConsoleTest, BannerText) {
    EXPECT_EQ(enrollment_banner("2026.09.05-local", "pi", "arm64", "AB12CD", "https://p.example/devices/enroll"),
              "\nRavolin agent 2026.09.05-local installed on pi (arm64).\n\nPair this device:\n  Code: AB12CD\n"
              "  https://p.example/devices/enroll\n\n");
}

// Text from the worker keeps its printable ASCII; every other byte becomes '?'.
TEST(ConsoleTest, PrintableReplacesWhatCouldDriveTheTerminal) {
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"AB12CD", "AB12CD"},
        {"dev-1 ~!@#$%^&*()_+{}|:\"<>?`[]\\;',./", "dev-1 ~!@#$%^&*()_+{}|:\"<>?`[]\\;',./"},
        {"\x1b[2J\x1b[H", "?[2J?[H"},                    // clear the screen, cursor home
        {"\x1b]0;title\x07", "?]0;title?"},              // OSC: set the window title
        {"a\r\nb\tc\bd\x7f", "a??b?c?d?"},              // line and cursor controls, DEL
        {std::string("x\0y", 3), "x?y"},                 // NUL
        {"\xc2\x9b" "31m", "??31m"},                     // C1 CSI, as UTF-8
        {"\x9b" "31m", "?31m"},                          // C1 CSI, raw byte
        {"caf\xc3\xa9", "caf??"},                        // not ASCII
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.want) << c.want;
}

TEST(ConsoleTest, EnrollmentLinkCarriesTheCodeAsOneQueryValue) {
    const std::string page = "https://p.example/devices/enroll";
    const struct {
        std::string code;
        std::string query;
    } cases[] = {
        {"AB12CD", "AB12CD"},
        {"A-B.C_D~E", "A-B.C_D~E"},
        {"AB&NEXT=/X#Y", "AB%26NEXT%3D%2FX%23Y"},
        {"A B?C+D%", "A%20B%3FC%2BD%25"},
        {"\x1b[2J\r\n", "%1B%5B2J%0D%0A"},
        {"\xc3\xa9", "%C3%A9"},
    };
    for (const auto& c : cases) EXPECT_EQ(enrollment_link(page, c.code), page + "?code=" + c.query) << c.query;
}

// Turns the drawing back into modules: light is drawn, so a dark module is a blank.
std::vector<std::string> modules(const std::string& art) {
    std::vector<std::string> rows;
    size_t pos = 0;
    while (pos < art.size()) {
        size_t nl = art.find('\n', pos);
        std::string line = art.substr(pos, nl - pos);
        pos = nl + 1;
        std::string up, down;
        for (size_t i = 0; i < line.size();) {
            if (line[i] == ' ') {
                up += '#';
                down += '#';
                ++i;
                continue;
            }
            std::string ch = line.substr(i, 3);
            up += ch == "\xe2\x96\x84" ? '#' : '.';
            down += ch == "\xe2\x96\x80" ? '#' : '.';
            i += 3;
        }
        rows.push_back(up);
        rows.push_back(down);
    }
    return rows;
}

TEST(ConsoleTest, QrCodeHasQuietZoneAndReadsBackWithARealDecoder) {
    const std::string link = "https://portal.example/devices/enroll?code=AB12CD";
    auto art = render_qr(link);
    ASSERT_TRUE(art.has_value());
    ASSERT_EQ(art->back(), '\n');
    auto rows = modules(*art);
    // Version 3 at level L: 29 modules, plus four light on each side = 37 rows, an odd
    // number, so the last line holds one row; its lower half reads light here.
    const size_t size = rows[0].size();
    EXPECT_EQ(size, 37u);
    EXPECT_EQ(rows.size(), size + 1);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(rows[i], std::string(size, '.'));
        EXPECT_EQ(rows[size - 1 - i], std::string(size, '.'));
    }
    // The finder pattern starts right after the quiet zone.
    EXPECT_EQ(rows[4].substr(0, 12), "....#######.");

    // Draw the modules as a PGM picture (dark modules black) and let zbar read it.
    test::TempDir tmp;
    const int scale = 4;
    std::string pgm = "P5\n" + std::to_string(size * scale) + " " + std::to_string(size * scale) + "\n255\n";
    for (size_t r = 0; r < size; ++r) {
        for (int sy = 0; sy < scale; ++sy) {
            for (size_t c = 0; c < size; ++c) {
                for (int sx = 0; sx < scale; ++sx) pgm += rows[r][c] == '#' ? '\0' : '\xff';
            }
        }
    }
    test::write_file(tmp / "qr.pgm", pgm);
    auto zbar = proc::look_path("zbarimg");
    ASSERT_TRUE(zbar.has_value()) << "zbarimg (zbar-tools) is needed";
    auto [ctx, cancel] = with_timeout(Context::background(), std::chrono::seconds(30));
    auto r = proc::run(ctx, {.argv = {*zbar, "--quiet", "--raw", tmp / "qr.pgm"}});
    cancel();
    ASSERT_TRUE(r.status.has_value()) << r.status.error().message() << r.out;
    EXPECT_EQ(r.out, link + "\n");
}

}  // namespace
}  // namespace ravo::agent
