// The streams' contracts, checked where they are stated: a breach, which no input brings about,
// aborts with the condition that failed, in the builds that check them.
#include <gtest/gtest.h>

#include "streams.h"

namespace {

TEST(Contracts, AnAppendLongerThanItsMovesAborts)
{
    const char bytes[32] = {};
    EXPECT_DEATH(append(bytes, 17), "contract broken: length <= 16");
    EXPECT_DEATH(append_match(bytes, 9), "contract broken: length <= 8");
    // The longest of each are within the contract.
    append(bytes, 16);
    append_match(bytes, 8);
    EXPECT_EQ(held, size_t{24});
}

}  // namespace
