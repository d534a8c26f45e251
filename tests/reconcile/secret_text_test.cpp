// Secrets in the forms Compose and the daemon print them, and values in the ".env" form
// both Compose readers take back exactly.
#include <gtest/gtest.h>

#include <algorithm>

#include "reconcile/secret_text.h"

namespace ravo::reconcile {
namespace {

TEST(SecretTextTest, EnvValueQuotesOnlyWhatAReaderWouldChange) {
    struct Case {
        std::string value, line;
    };
    const Case cases[] = {
        // Read back as they are: written as they always were.
        {"top-secret-value", "top-secret-value"},
        {"", ""},
        {"pa\"ss\\wd", "pa\"ss\\wd"},
        {"hash#tag", "hash#tag"},
        {"#first", "#first"},
        {"in side", "in side"},
        {"Grüße", "Grüße"},
        {"a<b>&c", "a<b>&c"},
        {"it's", "it's"},
        {"back\\", "back\\"},
        {"tab\tin", "tab\tin"},
        // A reader would trim, cut at a comment, unquote or end the line: double quotes.
        {"x\ny", "\"x\\ny\""},
        {"-----BEGIN KEY-----\nMIIB\n-----END KEY-----\n", "\"-----BEGIN KEY-----\\nMIIB\\n-----END KEY-----\\n\""},
        {"  spaced  ", "\"  spaced  \""},
        {"\ttabbed", "\"\ttabbed\""},
        {"nbsp\xC2\xA0", "\"nbsp\xC2\xA0\""},
        {"word #comment", "\"word #comment\""},
        {"word\t#comment", "\"word\t#comment\""},
        {"'quoted'", "\"'quoted'\""},
        {"\"dq\"", "\"\\\"dq\\\"\""},
        {"cr\rret", "\"cr\\rret\""},
        {"multi\nline\\", "\"multi\\nline\\\\\""},
        // With "$", which Compose v2 expands outside single quotes: single quotes.
        {"pri$ce", "'pri$ce'"},
        {"$HOME", "'$HOME'"},
        {"it's $5", "'it\\'s $5'"},
        {"a$\nb", "'a$\nb'"},
        {"a$b\\c", "'a$b\\c'"},
        // "$" with what single quotes cannot carry to both: Compose v2's double-quoted form.
        {"a$b\\\\c", "\"a$$b\\\\\\\\c\""},
        {"a$b\\", "\"a$$b\\\\\""},
        {"a$\r", "\"a$$\\r\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(env_value(c.value), c.line);
    }
}

TEST(SecretTextTest, FormsAreEveryEscapingComposeAndTheDaemonUse) {
    struct Case {
        std::string secret;
        std::vector<std::string> forms;  // each must be among the forms
    };
    const Case cases[] = {
        // Raw, JSON or %q, and %q in JSON (a quoted command line in a JSON listing).
        {"pa\"ss\\wd", {"pa\"ss\\wd", R"(pa\"ss\\wd)", R"(pa\\\"ss\\\\wd)"}},
        // JSON, Go's %q and the .env forms of a line feed and a tab.
        {"l1\nl2\tx", {"l1\nl2\tx", "l1\\nl2\\tx"}},
        // Go's JSON escapes < > & unless told not to, %q never does.
        {"a<b>&c", {"a<b>&c", "a\\u003cb\\u003e\\u0026c"}},
        {"a<\"b", {R"(a\u003c\"b)", R"(a<\"b)", R"(a\u003c\\\"b)", R"(a<\\\"b)"}},
        {"a<\x1b", {R"(a\u003c\u001b)", R"(a<\u001b)", R"(a<\x1b)"}},
        // Other control characters: \u00XX in JSON (or \b \f since Go 1.22), \xNN in %q.
        {"a\x01\b\f\x7f", {"a\\u0001\\u0008\\u000c\x7f", "a\\u0001\\b\\f\x7f", "a\\x01\\b\\f\\x7f"}},
        // Non-ASCII as it is in both, but what Go does not print.
        {"Grüße\xC2\xA0\xE2\x80\xA8",
         {"Grüße\xC2\xA0\xE2\x80\xA8", "Grüße\xC2\xA0\\u2028", "Grüße\\u00a0\\u2028"}},
        // Invalid UTF-8: U+FFFD in JSON, the byte in %q.
        {"x\xFFy", {"x\\ufffdy", "x\\xffy"}},
        // The .env forms: double-quoted, single-quoted, "$$", and older line feeds.
        {"  sp\"a\n", {"  sp\\\"a\\n", "  sp\"a\\n"}},
        {"it's $5", {"it\\'s $5"}},
        {"a$b\\", {"a$$b\\\\"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret);
        const auto forms = secret_forms(c.secret);
        EXPECT_EQ(forms.front(), c.secret);
        for (const auto& f : c.forms) {
            EXPECT_NE(std::find(forms.begin(), forms.end(), f), forms.end()) << f;
        }
        std::vector<std::string> sorted = forms;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "each form once";
    }
}

TEST(SecretTextTest, HidesEveryFormWholeAndOnlyThat) {
    struct Case {
        std::string text;
        std::vector<std::string> secrets;
        Shown shown;
        std::string want;
    };
    const Case cases[] = {
        {"user pa\"ss\\wd: no", {"pa\"ss\\wd"}, Shown::text, "user ***: no"},
        {R"({"Command":"sh -c 'x pa\"ss\\wd'"})", {"pa\"ss\\wd"}, Shown::text, R"({"Command":"sh -c 'x ***'"})"},
        {R"(exec: "pa\"ss\\wd": not found)", {"pa\"ss\\wd"}, Shown::text, R"(exec: "***": not found)"},
        {"a\nk1\nk2\nb", {"k1\nk2"}, Shown::text, "a\n***\nb"},
        {R"("x":"k1\nk2")", {"k1\nk2"}, Shown::text, R"("x":"***")"},
        {R"(exec: "t\tb")", {"t\tb"}, Shown::text, R"(exec: "***")"},
        {R"("a\u003cb\u003e\u0026c")", {"a<b>&c"}, Shown::text, R"("***")"},
        {"$HOME=cost$5", {"cost$5"}, Shown::text, "$HOME=***"},
        {"Grüße! ok", {"Grüße!"}, Shown::text, "*** ok"},
        // One secret the prefix of another, either shown.
        {"long Pf9Key#Longer short Pf9Key.", {"Pf9Key", "Pf9Key#Longer"}, Shown::text, "long *** short ***."},
        {"long Pf9Key#Longer short Pf9Key.", {"Pf9Key#Longer", "Pf9Key"}, Shown::text, "long *** short ***."},
        // Two that overlap in the text: the union goes.
        {"x abcdef y", {"abcd", "cdef"}, Shown::text, "x *** y"},
        // A text that holds no secret, and secrets that are empty, stay as they are.
        {"Creating web_1 ... done", {"", "secret"}, Shown::text, "Creating web_1 ... done"},
        {"nothing", {}, Shown::text, "nothing"},
        // A table cell cut after part of a secret, with its tab expanded, or split at
        // the secret's line feed: what it shows goes.
        {"web_1   sh -c sleep 3600 Qx7a\"pa5 ...   Up", {"Qx7a\"pa5s\\wr6d"}, Shown::table,
         "web_1   sh -c sleep 3600 *** ...   Up"},
        {"web_1   sh -c sleep 3600 Tb4a    Tab5 ...   Up", {"Tb4a\tTab5d"}, Shown::table,
         "web_1   sh -c sleep 3600 *** ...   Up"},
        {"web_1   sh -c sleep Kv3x-Bg1n   Up\n                    MII8kqhk ...", {"Kv3x-Bg1n\nMII8kqhk\nZz9y"},
         Shown::table, "web_1   sh -c sleep ***   Up\n                    *** ..."},
        // The `docker` program's listing: the command line quoted, cut with "…", in JSON.
        {R"({"Command":"\"sh -c 'sleep 3600' Qx7a\\\"pa…\""})", {"Qx7a\"pa5s\\wr6d"}, Shown::table,
         R"({"Command":"\"sh -c 'sleep 3600' ***…\""})"},
        // Outside a table the cut is text like any other.
        {"sh -c sleep Qx7a ...", {"Qx7a\"pa5s"}, Shown::text, "sh -c sleep Qx7a ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hide_secrets(c.text, c.secrets, c.shown), c.want);
    }
}

}  // namespace
}  // namespace ravo::reconcile
