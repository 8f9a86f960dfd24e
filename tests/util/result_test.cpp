#include "util/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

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

// A made message outlives the text it was made from and moves with the
// failure; told alone, the failure keeps its message and place but not its
// error number, unless the number is all it has.
TEST(Status, MadeMessageTravelsWithTheFailure) {
    Status copy;
    {
        std::string name = "an earlier source of this copy became \"a b\"; not replaced";
        Status made = Status::made_failure(name, EEXIST);
        name.assign(name.size(), 'x');
        copy = made;
    }
    // Short texts live inside the Status, long ones beside it.
    std::vector<Status> moved;
    for (int i = 0; i < 20; i++) {
        moved.push_back(copy);
        moved.push_back(Status::made_failure("line " + std::to_string(i), 0));
    }
    EXPECT_STREQ(moved[0].message(), "an earlier source of this copy became \"a b\"; not replaced");
    EXPECT_STREQ(moved[39].message(), "line 19");
    EXPECT_EQ(copy.error(), EEXIST);
    EXPECT_FALSE(Status::made_failure("", 0).ok());
    EXPECT_STREQ(Status::made_failure("", 0).message(), "");

    Status alone = copy.message_alone();
    EXPECT_STREQ(alone.message(), copy.message());
    EXPECT_EQ(alone.error(), 0);
    Status located = Status::damage("bad node").at("catalog tree", 5).message_alone();
    EXPECT_EQ(located.located_message(), "bad node (catalog tree, node 5)");
    EXPECT_EQ(located.error(), 0);
    EXPECT_EQ(Status::failure(nullptr, ENOSPC).message_alone().error(), ENOSPC);
    EXPECT_TRUE(Status().message_alone().ok());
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
