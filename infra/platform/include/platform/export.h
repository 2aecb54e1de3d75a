#ifndef PLATFORM_EXPORT_H
#define PLATFORM_EXPORT_H

/* libplatform is built with hidden visibility; only names marked here leave it. */
#if defined(__GNUC__)
#define PLAT_API __attribute__((visibility("default")))
#else
#define PLAT_API
#endif

#endif
