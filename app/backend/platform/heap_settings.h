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

} // namespace tolvic
