#ifndef PLATFORM_EXPORT_H
#define PLATFORM_EXPORT_H

/* libplatform is built with hidden visibility; only names marked here leave it. */
#if defined(__GNUC__)
#define PLAT_API __attribute__((visibility("default")))
#else
#define PLAT_API
#endif

/* The test controls (platform/test/): inside libplatform they stay hidden;
 * tests reach them through libplatform_testctl (CMake target platform_testctl),
 * which forwards each one through the table in src/testctl_calls.h. A new test
 * control is declared with PLAT_TESTCTL_API and gets a line in that table. */
#if defined(__GNUC__) && defined(PLATFORM_BUILDING_LIBRARY)
#define PLAT_TESTCTL_API __attribute__((visibility("hidden")))
#else
#define PLAT_TESTCTL_API PLAT_API
#endif

#endif
