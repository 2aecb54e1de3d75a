#ifndef DEBUG_EXPORT_H
#define DEBUG_EXPORT_H

/* libdebug is built with hidden visibility; only names marked here leave it. */
#if defined(__GNUC__)
#define DEBUG_API __attribute__((visibility("default")))
#else
#define DEBUG_API
#endif

#endif
