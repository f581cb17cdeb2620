#pragma once
// Every allocation of the test binary goes through the replacement of operator new in
// failing_allocations.cpp (and Asio's, through the one of aligned_alloc there); a test may make an
// allocation of one thread fail, to see what a failure half way through some work leaves behind.
namespace quorvane::testing {

// The allocation `n` allocations from now on the calling thread (0: the next one) throws
// std::bad_alloc, and so does every later one of the thread until allow_allocations().
void fail_allocations_from(long n);
// The same, but only that one allocation fails: the ones after it, those of the unwinding
// included, succeed. For code that goes on running on the thread, a server's worker say.
void fail_one_allocation(long n);
// The same as fail_one_allocation, counting operator new alone: Asio's own memory (its operations,
// taken with aligned_alloc) never fails. For work long enough that Asio allocates inside a
// destructor (a strand scheduling itself again), where a failure ends the process.
void fail_one_operator_new(long n);
// The same as fail_one_allocation, counting Asio's allocations of `bytes` or more alone: its
// coroutine frames, while its operations, far smaller, never fail (a strand scheduling itself
// again, perhaps inside a destructor, where a failure ends the process). Asio's spare blocks taken
// (asio_blocks_taken.h), its frames reach the allocator.
void fail_one_asio_block_of_at_least(long n, unsigned long long bytes);
// Allocations of the calling thread succeed again.
void allow_allocations();
// Every allocation of `bytes` or more fails, on every thread, until allow_large_allocations(): an
// answer too large for the memory left, while everything smaller still fits.
void fail_allocations_of_at_least(unsigned long long bytes);
void allow_large_allocations();
// How many allocations were made to fail so far, on every thread: a test sees that the failure
// it asked another thread for did happen.
long failed_allocations();
// Bytes allocated so far through operator new, on every thread: what some work cost, when nothing
// else runs meanwhile.
unsigned long long allocated_bytes();
// From now on, blocks of `bytes` or more taken through operator new are watched (up to 64 at once),
// on every thread, until watch_allocations_of_at_least(0): what some work keeps of a long text
// while it waits.
void watch_allocations_of_at_least(unsigned long long bytes);
// How many watched blocks are still held.
long watched_allocations_held();

}  // namespace quorvane::testing
