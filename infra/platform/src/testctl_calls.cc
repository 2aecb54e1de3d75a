// The table through which libplatform_testctl reaches the hidden test controls.
#include "testctl_calls.h"

extern "C" PLAT_API const platform_testctl_table platform_testctl_calls = {
#define PLATFORM_TESTCTL_ENTRY(ret, name, params, args) &name,
    PLATFORM_TESTCTL_CALLS(PLATFORM_TESTCTL_ENTRY)
#undef PLATFORM_TESTCTL_ENTRY
};
