/*
 * Pins the JSON code from single strings and numbers up to whole records. The writer tests append
 * to a string and compare exact bytes, with ok() telling whether the value could be written. The
 * reader tests parse text into a Document and look at its values through root(). The record tests
 * pass Sample and Inner, whose json_fields() tie keys to members, through to_json and from_json.
 * The last test covers the time format that records use for their Time fields.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ravo::json {
namespace {

std::string str(std::string_view s, bool html = true) {
    std::string out;
    append_string(out, s, html);
    return out;
}

TEST(JsonWriterTest, StringEscapes) {
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"<a>&", R"("\u003ca\u003e\u0026")"},
        {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},          // overlong slash
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
        {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},      // truncated sequence
        {std::string("nul\0", 4), R"("nul\u0000")"},
    };
    for (const auto& c : cases) EXPECT_EQ(str(c.in), c.want) << c.in;
    EXPECT_EQ(str("<&>", false), R"("<&>")");
}

TEST(JsonWriterTest, FloatsAreShortestWithoutExponentInRange) {
    struct Case {
        double in;
        // Plain digits are used from 1e-6 up to but not including 1e21, and an exponent outside
        // that range: 1e20 is written in full, 1e21 becomes 1e+21, and 1e-7 keeps a one-digit
        // exponent. Negative zero keeps its sign.
        const char* want;
    } cases[] = {
        {0, "0"},          {12.5, "12.5"},         {100, "100"},           {-3.25, "-3.25"},
        {0.1, "0.1"},      {1e-6, "0.000001"},     {1e20, "100000000000000000000"},
        {1e21, "1e+21"},   {1.5e-7, "1.5e-7"},     {1e-7, "1e-7"},          {123456789e-20, "1.23456789e-12"},
        {33.3, "33.3"},    {0.30000000000000004, "0.30000000000000004"}, {-0.0, "-0"},
        {1e100, "1e+100"},
    };
    for (const auto& c : cases) {
        std::string out;
        Writer w(out);
        w.float64(c.in);
        EXPECT_TRUE(w.ok());
        EXPECT_EQ(out, c.want);
    }
    // JSON has no form for NaN or infinity, so the writer has to report failure through ok().
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        std::string out;
        Writer w(out);
        w.float64(bad);
        EXPECT_FALSE(w.ok());
    }
}

TEST(JsonWriterTest, IntegersAndIndentation) {
    std::string out;
    Writer::Options opt;
    // With an indent, each element goes on its own line, one indent deeper per level, and a space
    // follows the colon. Empty arrays and objects stay closed up as [] and {}.
    opt.indent = "  ";
    Writer w(out, opt);
    w.begin_object();
    w.key("min");
    // The minimum has no positive counterpart in 64 bits, so printing it by negating first would
    // overflow.
    w.int64(std::numeric_limits<std::int64_t>::min());
    w.key("list");
    w.begin_array();
    w.int64(1);
    w.begin_object();
    w.end_object();
    w.end_array();
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.end_object();
    EXPECT_EQ(out, "{\n  \"min\": -9223372036854775808,\n  \"list\": [\n    1,\n    {}\n  ],\n  \"empty\": []\n}");
}

TEST(JsonWriterTest, RawValuesAreCompacted) {
    struct Case {
        std::string in;
        std::string want;
        // False when the bytes are not exactly one JSON value; null is then written in their place
        // and ok() turns false. Otherwise spaces between tokens go, spaces inside strings stay,
        // and strings get the same html escapes as written ones.
        bool ok;
    } cases[] = {
        {" { \"a\" : [ 1 , 2 ] ,\n\t\"b\" : \"x y\" } ", R"({"a":[1,2],"b":"x y"})", true},
        {R"({"s":"<tag> \" & \\"})", R"({"s":"\u003ctag\u003e \" \u0026 \\"})", true},
        {"\"\xe2\x80\xa8\"", R"("\u2028")", true},
        {"42", "42", true},
        {"{\"a\":", "null", false},
        {"1 2", "null", false},
    };
    for (const auto& c : cases) {
        std::string out;
        Writer w(out);
        w.raw(c.in);
        EXPECT_EQ(out, c.want) << c.in;
        EXPECT_EQ(w.ok(), c.ok) << c.in;
    }
}

TEST(JsonReaderTest, RejectsWhatIsNotJson) {
    const char* bad[] = {
        "",          "{",          "[1,]",     "{\"a\":1,}", "{\"a\" 1}", "01",     "1.",       "-",
        ".5",        "1e",         "+1",       "tru",        "nul",       "\"\\x\"", "\"\\u12\"", "\"a\nb\"",
        "[1 2]",     "{1:2}",      "\"open",   "NaN",        "1 2",       "{}x",
    };
    for (const char* t : bad) EXPECT_FALSE(Document::parse(t).has_value()) << t;
    EXPECT_TRUE(Document::parse(" {\"a\":[true,false,null,-0.5e-3,\"\"]} ").has_value());
    // By default text after the first value is an error, as "1 2" and "{}x" show above; with this
    // option it is ignored.
    Document::Options trailing;
    trailing.allow_trailing = true;
    EXPECT_TRUE(Document::parse("{} trailing garbage", trailing).has_value());
    // Very deep nesting must come back as an ordinary failure; a parser recursing once per bracket
    // without a limit could run out of stack first.
    std::string deep(100000, '[');
    EXPECT_FALSE(Document::parse(deep).has_value());
}

TEST(JsonReaderTest, StringsDecodeEscapesAndRepairUtf8) {
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {R"("\ud83d x")", "\xef\xbf\xbd x"},   // lone high surrogate
        {R"("\ude00")", "\xef\xbf\xbd"},        // lone low surrogate
        {"\"\xff ok\"", "\xef\xbf\xbd ok"},
        {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        auto doc = Document::parse(c.in);
        ASSERT_TRUE(doc.has_value()) << c.in;
        EXPECT_EQ(doc->root().str(), c.want) << c.in;
    }
}

// Long strings are scanned several bytes at a time: each kind of byte must be seen
// wherever it falls in a string, at every offset of a word.
TEST(JsonReaderTest, LongStringsSeeEveryByteWhereverItFalls) {
    // Three words of eight bytes and three bytes over, so k passes through each offset of such a
    // word and through a short tail.
    constexpr size_t kLen = 27;
    for (size_t k = 0; k < kLen; ++k) {
        auto with = [&](std::string_view b) {
            std::string body(kLen, 'a');
            return body.replace(k, 1, b);
        };
        SCOPED_TRACE("offset " + std::to_string(k));
        // Raw control bytes below 0x20 are invalid in values and in keys alike. Building the
        // string from a count and a char keeps '\0' as a real byte instead of an end marker.
        for (char ctl : {'\0', '\x01', '\n', '\x1f'}) {
            EXPECT_FALSE(Document::parse("\"" + with(std::string(1, ctl)) + "\"").has_value()) << int(ctl);
            EXPECT_FALSE(Document::parse("{\"" + with(std::string(1, ctl)) + "\":1}").has_value()) << int(ctl);
        }
        // A document refers to its text, which must outlive it.
        std::string text;
        // Mostly neighbours of the special bytes: space is the first one allowed after the control
        // range, ! and # surround the quote, [ and ] surround the backslash, and 0x7f is the last
        // ASCII byte. A scan that is off by one would stop at them.
        for (std::string_view plain : {" ", "!", "#", "[", "]", "~", "\x7f", "/"}) {
            text = "\"" + with(plain) + "\"";
            auto doc = Document::parse(text);
            ASSERT_TRUE(doc.has_value()) << plain;
            EXPECT_EQ(doc->root().str(), with(plain));
        }
        struct Case {
            std::string_view in, want;
        } decoded[] = {
            {"\\n", "\n"},
            {"\\\"", "\""},
            {"\\\\", "\\"},
            {"\\u00e9", "\xc3\xa9"},
            {"\xff", "\xef\xbf\xbd"},
            {"\xc3\xa9", "\xc3\xa9"},
            {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
        };
        for (const auto& c : decoded) {
            text = "[\"" + with(c.in) + "\"]";
            auto doc = Document::parse(text);
            ASSERT_TRUE(doc.has_value()) << c.in;
            EXPECT_EQ(doc->root().element(0).str(), with(c.want)) << c.in;
            // Keys must decode just as values do. The text is held in a variable because the
            // document is still read after parsing.
            std::string key = "{\"" + with(c.in) + "\":0}";
            auto obj = Document::parse(key);
            ASSERT_TRUE(obj.has_value()) << c.in;
            EXPECT_EQ(obj->root().member_key(0), with(c.want)) << c.in;
        }
        // A quote ends the string right there.
        Document::Options trailing;
        trailing.allow_trailing = true;
        text = "\"" + with("\"") + "\"";
        auto doc = Document::parse(text, trailing);
        ASSERT_TRUE(doc.has_value());
        EXPECT_EQ(doc->root().str(), std::string(k, 'a'));
        // The raw form keeps both quotes, so k letters take k + 2 bytes; at k = 0 it is the empty
        // string's two quotes.
        EXPECT_EQ(doc->root().raw().size(), k + 2);
        // Without the option, whatever follows the early quote makes the same text fail.
        EXPECT_FALSE(Document::parse("\"" + with("\"") + "\"").has_value());
        EXPECT_FALSE(Document::parse("\"" + with("\\x") + "\"").has_value());
        // Cut short anywhere.
        EXPECT_FALSE(Document::parse("\"" + std::string(k, 'a')).has_value());
    }
}

struct Inner {
    std::string name;
    static constexpr auto json_fields() { return std::tuple{field("name", &Inner::name)}; }
};

// A record with many kinds of field. Keys are written in the order of json_fields(); those listed
// with field() appear even when empty, those with omitempty() are left out then.
struct Sample {
    std::string text;
    std::int64_t count = 0;
    std::int32_t small = 0;
    double ratio = 0;
    bool flag = false;
    Time at;
    Raw raw;
    std::optional<Inner> inner;
    std::vector<Inner> list;
    std::map<std::string, std::string> labels;
    // The tests leave this empty, so its key must not appear in the encoded text.
    std::string skipped;
    static constexpr auto json_fields() {
        return std::tuple{field("text", &Sample::text),   field("count", &Sample::count),
                          field("small", &Sample::small), field("ratio", &Sample::ratio),
                          field("flag", &Sample::flag),   field("at", &Sample::at),
                          omitempty("raw", &Sample::raw), omitempty("inner", &Sample::inner),
                          omitempty("list", &Sample::list), omitempty("labels", &Sample::labels),
                          omitempty("skipped", &Sample::skipped)};
    }
};

TEST(JsonRecordTest, EncodesInDeclaredOrderAndOmitsEmpty) {
    Sample s;
    // A default Time is the start of year 1, not of 1970, and is still written since its field is
    // not omitempty.
    EXPECT_EQ(to_json(s).value(),
              R"({"text":"","count":0,"small":0,"ratio":0,"flag":false,"at":"0001-01-01T00:00:00Z"})");
    s.text = "<x>";
    s.count = -5;
    s.ratio = 2.5;
    s.flag = true;
    s.at = Time{1767323045, 120000000, 7200};
    s.raw.bytes = "{ \"k\" : 1 }";
    // An optional that holds a record counts as present even if the record is blank, so
    // "inner":{"name":""} is written.
    s.inner = Inner{};
    s.list = {Inner{"a"}};
    // The map sorts its keys, so "a" is written before "z" whatever the order given here.
    s.labels = {{"z", "1"}, {"a", "2"}};
    EXPECT_EQ(to_json(s).value(),
              R"({"text":"\u003cx\u003e","count":-5,"small":0,"ratio":2.5,"flag":true,)"
              R"("at":"2026-01-02T05:04:05.12+02:00","raw":{"k":1},"inner":{"name":""},)"
              R"("list":[{"name":"a"}],"labels":{"a":"2","z":"1"}})");
    // Broken raw bytes must fail the whole encoding, so that the null written in their place is
    // not taken for a good result.
    s.raw.bytes = "{broken";
    EXPECT_FALSE(to_json(s).has_value());
}

TEST(JsonRecordTest, DecodesKnownKeysAndKeepsRawBytes) {
    auto s = from_json<Sample>(
        R"({"text":"hi","count":9007199254740993,"ratio":1e2,"flag":true,"at":"2026-01-02T03:04:05.5Z",)"
        R"("raw": { "a" :  [1, 2] } ,"inner":{"name":"n","extra":[1]},"list":[{"name":"x"},{}],)"
        R"("labels":{"k":"v"},"unknown":{"deep":[1,{"x":null}]},"text":"last wins"})");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->text, "last wins");
    // This is 2^53 + 1, which a double cannot hold; reading integers by way of a double would give
    // 9007199254740992.
    EXPECT_EQ(s->count, 9007199254740993);
    EXPECT_EQ(s->ratio, 100);
    EXPECT_TRUE(s->flag);
    EXPECT_EQ(s->at.unix_sec, 1767323045);
    EXPECT_EQ(s->at.nsec, 500000000);
    // Decoding keeps the spaces inside the value and drops those around it; raw bytes are
    // compacted only when written.
    EXPECT_EQ(s->raw.bytes, R"({ "a" :  [1, 2] })");
    ASSERT_TRUE(s->inner.has_value());
    EXPECT_EQ(s->inner->name, "n");
    // The empty object still makes an element, with its name left at the default.
    ASSERT_EQ(s->list.size(), 2u);
    EXPECT_EQ(s->list[0].name, "x");
    EXPECT_EQ(s->labels.at("k"), "v");
}

TEST(JsonRecordTest, NullLeavesFieldsAlone) {
    auto s = from_json<Sample>(R"({"text":null,"count":null,"at":null,"inner":null,"raw":null})");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->text, "");
    EXPECT_TRUE(s->at.is_zero());
    EXPECT_FALSE(s->inner.has_value());
    EXPECT_EQ(s->raw.bytes, "null");  // raw values keep their bytes, null included
}

TEST(JsonRecordTest, WrongTypeFailsTheWholeRecord) {
    // Integer fields take only plain integer literals in range: 1e3 is refused although it is a
    // whole number, and 2147483648 is one too many for the 32-bit field. A double too large to
    // represent fails as well.
    const char* bad[] = {
        R"({"text":1})",
        R"({"count":"1"})",
        R"({"count":1.5})",
        R"({"count":1e3})",
        R"({"count":9223372036854775808})",
        R"({"small":2147483648})",
        R"({"ratio":"x"})",
        R"({"ratio":1e400})",
        R"({"flag":0})",
        R"({"at":"2026-01-02 03:04:05Z"})",
        R"({"at":"2026-01-02T03:04:05"})",
        R"({"at":"2026-02-30T03:04:05Z"})",
        R"({"at":12})",
        R"({"inner":[]})",
        R"({"inner":{"name":false}})",
        R"({"list":{}})",
        R"({"labels":{"k":1}})",
        R"([])",
        R"("text")",
    };
    for (const char* t : bad) EXPECT_FALSE(from_json<Sample>(t).has_value()) << t;
    // Tiny numbers read as zero rather than failing.
    auto tiny = from_json<Sample>(R"({"ratio":1e-400})");
    ASSERT_TRUE(tiny.has_value());
    EXPECT_EQ(tiny->ratio, 0);
}

TEST(JsonRecordTest, KeysMatchAfterDecoding) {
    // Escaped keys match as their decoded text; a key that only looks alike does not.
    auto s = from_json<Sample>(R"({"t\u0065xt":"a","c\u006Funt":2,"inner":{"n\u0061me":"b"},)"
                               R"("labels":{"caf\u00e9":"c","\u00e9t\u00e9":"d"},"small\n":3})");
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ(s->text, "a");
    EXPECT_EQ(s->count, 2);
    ASSERT_TRUE(s->inner.has_value());
    EXPECT_EQ(s->inner->name, "b");
    EXPECT_EQ(s->labels.at("caf\xc3\xa9"), "c");
    EXPECT_EQ(s->labels.at("\xc3\xa9t\xc3\xa9"), "d");
    // The key "small\n" decodes to a name ending in a newline, so it is unknown and its 3 is
    // ignored.
    EXPECT_EQ(s->small, 0);
    // Each key decoded on its own: one decoded key does not bleed into the next.
    auto t = from_json<Sample>("{\"\\u0072atio\":1.5,\"text\":\"x\",\"fl\\u0061g\":true,\"count\":7}");
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->ratio, 1.5);
    EXPECT_EQ(t->text, "x");
    EXPECT_TRUE(t->flag);
    EXPECT_EQ(t->count, 7);
}

TEST(JsonRecordTest, KeysFoldCaseOnlyWhenAsked) {
    // Without folding, TEXT is just an unknown key: the parse succeeds and the field keeps its
    // default.
    EXPECT_EQ(from_json<Sample>(R"({"TEXT":"x"})")->text, "");
    DecodeOptions fold;
    fold.fold_case = true;
    EXPECT_EQ(from_json<Sample>(R"({"TEXT":"x"})", fold)->text, "x");
    EXPECT_EQ(from_json<Sample>(R"({"Text":"x"})", fold)->text, "x");
}

TEST(JsonTimeTest, FormatsAndParsesRfc3339) {
    struct Case {
        const char* text;
        bool ok;
        // The offset is kept rather than converted to UTC, trailing zeros of the fraction go (.100
        // becomes .1), and digits past the ninth are cut.
        const char* back;  // formatted again
    } cases[] = {
        {"2026-01-02T03:04:05Z", true, "2026-01-02T03:04:05Z"},
        {"2026-01-02T03:04:05.000000001Z", true, "2026-01-02T03:04:05.000000001Z"},
        {"2026-01-02T03:04:05.100+02:00", true, "2026-01-02T03:04:05.1+02:00"},
        {"2026-01-02T03:04:05-05:30", true, "2026-01-02T03:04:05-05:30"},
        {"2024-02-29T23:59:59.123456789123Z", true, "2024-02-29T23:59:59.123456789Z"},
        {"0001-01-01T00:00:00Z", true, "0001-01-01T00:00:00Z"},
        {"2026-01-02T03:04:05", false, nullptr},
        {"2026-01-02T03:04:05.Z", false, nullptr},
        {"2026-01-02T24:00:00Z", false, nullptr},
        {"2026-13-02T03:04:05Z", false, nullptr},
        {"2026-01-02T03:04:05+2:00", false, nullptr},
        {"2026-01-02T03:04:05Zjunk", false, nullptr},
        {"26-01-02T03:04:05Z", false, nullptr},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.text);
        ASSERT_EQ(t.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(format_rfc3339_nano(*t), c.back);
        }
    }
    EXPECT_TRUE(parse_rfc3339("0001-01-01T00:00:00Z")->is_zero());
    // This form drops the fraction without rounding: 05.9 stays at second 05.
    EXPECT_EQ(format_rfc3339(*parse_rfc3339("2026-01-02T03:04:05.9+01:00")), "2026-01-02T03:04:05+01:00");
}

}  // namespace
}  // namespace ravo::json
