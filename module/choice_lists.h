// The three settings lists, shared by every instance and built on first use.
#pragma once

namespace choice_lists {

// Builds the lists once; safe when two threads ask first at the same moment.
// After the first call it costs one atomic load and takes no lock.
void build() noexcept;

// Complete texts once build() has returned.
extern char channelChoices[512];
extern char programInChoices[2048];
extern char programOutChoices[2048];

}  // namespace choice_lists
