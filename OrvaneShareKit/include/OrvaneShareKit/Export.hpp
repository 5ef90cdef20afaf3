// ORVANE_KIT_API marks what the shared library exports. The kit is built with
// hidden visibility, so its public interface (the classes and functions of
// these headers, with the typeinfo and vtables of its exception classes) is
// all an application can link against; internals, the system-call seam and
// everything that names a dependency's types stay inside.
#pragma once

#define ORVANE_KIT_API __attribute__((visibility("default")))
