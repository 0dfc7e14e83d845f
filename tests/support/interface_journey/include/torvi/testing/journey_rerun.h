#pragma once
// A journey whose driver ended under it (killed by a signal, or stopped on an assertion of its
// own) while the window still ran runs once more, in a fresh process of the same test program
// with a fresh driver and window; its second failure fails the test. A journey whose window
// ended is never run again: that is the product's failure. Call from the test's own thread,
// once the journey's processes are all gone.

#include <string>

namespace torvi::testing {

// Says that the driver ended (`fault`: how, and the end of its log) and replaces this process
// with this test program running the current test alone again. Returns, having said why, where
// it may not: the test is that run already, or this process runs other tests too.
void rerun_journey(const std::string& fault);

// True in the run that `rerun_journey` started.
bool in_journey_rerun();

}  // namespace torvi::testing
