/*
 * Checks that a fixed error is still recognised through layers of wrapping, and how errno values
 * become errors and text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

const ErrorId kSample{"sample failure"};

TEST(ErrorTest, FixedValueIsFoundThroughWrapping) {
    Error e = Error::wrap("outer: ", Error::wrap("manifest: ", Error(kSample)));
    EXPECT_EQ(e.message(), "outer: manifest: sample failure");
    EXPECT_TRUE(is(e, kSample));
    EXPECT_FALSE(is(Error("sample failure"), kSample));  // same text, no identity
    EXPECT_FALSE(is(e, kNotExist));
}

TEST(ErrorTest, SystemErrorsReadLowerCase) {
    EXPECT_TRUE(is(path_error("open", "/x", ENOENT), kNotExist));
    // The C library's own wording, "Permission denied", starts with a capital.
    EXPECT_EQ(path_error("open", "/x", EACCES).message(), "open /x: permission denied");
}

}  // namespace
}  // namespace ravo
