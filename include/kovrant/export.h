/* KOVRANT_API marks what the library exports. The shared library hides every other symbol. */
#ifndef KOVRANT_EXPORT_H
#define KOVRANT_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define KOVRANT_API __attribute__((visibility("default")))
#else
#define KOVRANT_API
#endif

#endif
