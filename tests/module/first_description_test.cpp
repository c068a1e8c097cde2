// The very first description request of the process builds the shared lists,
// whatever its index. Alone in its own program, so nothing has asked before.
#include <gtest/gtest.h>

#include <cstring>

#include "host/binding/binding.h"
#include "module/choice_lists.h"

TEST(FirstDescription, BuildsTheListsEvenForAnIndexOutOfRange) {
    EXPECT_EQ(choice_lists::channelChoices[0], '\0');
    semhost::RecordingHost host;
    const auto instance = semhost::Instance::make(makeModule, host);
    PinProperties record{};
    EXPECT_EQ(instance->describePin(5, record), 0);
    EXPECT_EQ(std::strlen(choice_lists::channelChoices), 83u);
    EXPECT_EQ(std::strlen(choice_lists::programInChoices), 820u);
    EXPECT_EQ(std::strlen(choice_lists::programOutChoices), 805u);
}
