#pragma once

namespace tolvic {

// Sets the C heap's thresholds for a long-running program, once, before its threads start.
//
// glibc hands the free memory at the top of a thread's heap back to the system (madvise) as soon
// as it exceeds the trim threshold, 128 KiB until the first large block is freed. The database
// thread crosses it several times per transaction (SQLite frees the page cache of each temporary
// table a statement used), and every hand-back costs a TLB flush on each processor the program's
// threads ran on, then page faults when the memory is used again: a fifth of an outgoing fan-out's
// CPU time. Fixed thresholds keep up to 8 MiB of free memory per heap and take blocks of 4 MiB
// and more straight from the system (given back when freed), about where glibc's own adjustment
// ends in a program that freed a few large blocks. Nothing on other C libraries.
void configureHeapForLongRun();

// Gives the free memory of every C heap back to the system (glibc's malloc_trim), the free pages
// between blocks still in use too: what a burst of work, such as the program's start, left free in
// its threads' heaps, which the thresholds above keep otherwise. One pass over the heaps; memory
// given back costs page faults when it is used again, so this is for after such a burst, not for a
// loop. Nothing on other C libraries.
void releaseFreeHeapMemory();

} // namespace tolvic
