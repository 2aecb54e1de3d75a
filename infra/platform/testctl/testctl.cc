// libplatform_testctl: the test controls of libplatform under their C names,
// for test programs, benchmarks and tools of the test suite. Each control calls
// the hidden one inside libplatform through its table.
#include "testctl_calls.h"

#define PLATFORM_TESTCTL_FORWARD(ret, name, params, args) \
    extern "C" PLAT_API ret name params { return platform_testctl_calls.name args; }
PLATFORM_TESTCTL_CALLS(PLATFORM_TESTCTL_FORWARD)
#undef PLATFORM_TESTCTL_FORWARD
