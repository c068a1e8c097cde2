// The very first description request of the process builds the shared lists,
// whatever its index. Alone in its own program, so nothing has asked before.
#include <gtest/gtest.h>

#include <cstring>

#include "module/choice_lists.h"
#include "tests/recording_host.h"

TEST(FirstDescription, BuildsTheListsEvenForAnIndexOutOfRange) {
    EXPECT_EQ(choice_lists::channelChoices[0], '\0');
    RecordingHost host;
    ModuleBinding* binding = host.make();
    PinProperties record{};
    EXPECT_EQ(dispatchTo(binding, dispatchGetPinProperties, 5, 0, reinterpret_cast<intptr_t>(&record)), 0);
    EXPECT_EQ(std::strlen(choice_lists::channelChoices), 83u);
    EXPECT_EQ(std::strlen(choice_lists::programInChoices), 820u);
    EXPECT_EQ(std::strlen(choice_lists::programOutChoices), 805u);
    dispatchTo(binding, dispatchClose);
}
