// Export macros for the shared libraries of this project.
//
// Every library decides at build time whether it exports or imports its own
// symbols: its CMake target defines <NAME>_BUILDING privately, so the same
// header exports while the library is built and imports for its clients.
// Everything else stays hidden (the libraries are built with
// -fvisibility=hidden and hidden inlines).
#ifndef BUSPORT_EXPORT_H
#define BUSPORT_EXPORT_H

#if defined(_WIN32)
#define BUSPORT_DLL_EXPORT __declspec(dllexport)
#define BUSPORT_DLL_IMPORT __declspec(dllimport)
#else
#define BUSPORT_DLL_EXPORT __attribute__((visibility("default")))
#define BUSPORT_DLL_IMPORT __attribute__((visibility("default")))
#endif

// The busport library itself.
#if defined(BUSPORT_BUILDING)
#define BUSPORT_EXPORT BUSPORT_DLL_EXPORT
#else
#define BUSPORT_EXPORT BUSPORT_DLL_IMPORT
#endif

// The four sibling libraries, each its own shared library.
#if defined(BUSPORT_DISPATCHER_BUILDING)
#define BUSPORT_DISPATCHER_EXPORT BUSPORT_DLL_EXPORT
#else
#define BUSPORT_DISPATCHER_EXPORT BUSPORT_DLL_IMPORT
#endif

#if defined(BUSPORT_LOCALMESSAGE_BUILDING)
#define BUSPORT_LOCALMESSAGE_EXPORT BUSPORT_DLL_EXPORT
#else
#define BUSPORT_LOCALMESSAGE_EXPORT BUSPORT_DLL_IMPORT
#endif

#if defined(BUSPORT_UUID_BUILDING)
#define BUSPORT_UUID_EXPORT BUSPORT_DLL_EXPORT
#else
#define BUSPORT_UUID_EXPORT BUSPORT_DLL_IMPORT
#endif

#if defined(BUSPORT_LOGGING_BUILDING)
#define BUSPORT_LOGGING_EXPORT BUSPORT_DLL_EXPORT
#else
#define BUSPORT_LOGGING_EXPORT BUSPORT_DLL_IMPORT
#endif

// The NATS dispatcher library (busport/nats/), built only where libnats is.
#if defined(BUSPORT_NATS_BUILDING)
#define BUSPORT_NATS_EXPORT BUSPORT_DLL_EXPORT
#else
#define BUSPORT_NATS_EXPORT BUSPORT_DLL_IMPORT
#endif

#endif  // BUSPORT_EXPORT_H
