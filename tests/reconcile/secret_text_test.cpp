// Values in the ".env" form both Compose readers take back exactly.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ravo::reconcile
