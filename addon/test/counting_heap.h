// A C heap that counts and can fail, linked with --wrap over calloc, malloc,
// realloc and free. It acts only while armed, so that the test framework's
// own allocations neither count nor fail.
#ifndef VOSKEL_COUNTING_HEAP_H_
#define VOSKEL_COUNTING_HEAP_H_

#include <stddef.h>

// Starts counting. The nth allocation from now (1 = the next one) returns
// NULL; 0 fails none.
void heap_arm(int fail_nth);
// Stops counting and failing; what was counted stays readable.
void heap_disarm();
// Allocations attempted while armed, the failed one included.
int heap_allocations();
// Blocks allocated while armed and not yet freed.
size_t heap_live_blocks();

#endif  // VOSKEL_COUNTING_HEAP_H_
