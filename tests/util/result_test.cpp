#include "util/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace quivane {

TEST(Status, LocatedMessageSaysWhereTheDamageIs) {
    struct Case {
        const char* what;
        Status status;
        const char* text;
        int error;
    };
    const Case cases[] = {
        {"damage in a tree", Status::damage("b*-tree record too short").at("catalog tree", 12),
         "b*-tree record too short (catalog tree, node 12)", EIO},
        {"header node", Status::damage("malformed b*-tree header node").at("extents tree", 0),
         "malformed b*-tree header node (extents tree, node 0)", EIO},
        {"damage elsewhere", Status::damage("read EOF on volume"), "read EOF on volume", EIO},
        {"message and errno", Status::failure("volume full", ENOSPC), "volume full", ENOSPC},
        {"errno alone", Status::failure(nullptr, ENOMEM).at("catalog tree", 3), "", ENOMEM},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.status.ok()) << c.what;
        EXPECT_EQ(c.status.located_message(), c.text) << c.what;
        EXPECT_EQ(c.status.error(), c.error) << c.what;
    }
}

// Neither a missing message nor a zero error number makes a failure a success.
TEST(Status, FailureStaysFailure) {
    EXPECT_TRUE(Status().ok());
    Status bare = Status::failure(nullptr, 0);
    EXPECT_FALSE(bare.ok());
    EXPECT_FALSE(bare.at("catalog tree", 1).ok());
    EXPECT_EQ(Status::damage("x").at("catalog tree", 7).message(), std::string("x"));
}

TEST(Result, CarriesTheValueOrTheFailure) {
    Result<int> value = 5;
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, 5);

    Result<int> failed = Status::damage("bad b*-tree key length").at("extents tree", 4);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.status().located_message(), "bad b*-tree key length (extents tree, node 4)");

    // A success handed over without a value is never taken for a result.
    Result<int> empty = Status();
    EXPECT_FALSE(empty.ok());
    EXPECT_EQ(empty.status().error(), EINVAL);
}

}  // namespace quivane
