// The counting operator new and delete, once per executable, for tests that read the counts.
#include "allocation_counter.h"
