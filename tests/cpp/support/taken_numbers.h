#pragma once
// Every close() of the test binary goes through the replacement in taken_numbers.cpp; a test may
// have the number of a connection attempt given up taken by a file of its own the moment the
// socket is closed, as a file another thread opened just then would take it: whatever looks at
// the number next finds that file there.
namespace quorvane::testing {

// From now until stop_taking_numbers(), the next TCP socket closed while still connecting, on any
// thread, leaves its number to a file of the test's (/dev/null).
void take_number_of_next_attempt_closed();
void stop_taking_numbers();
// The number so taken, or -1 while none was; the file is the test's to close.
int taken_number();

}  // namespace quorvane::testing
