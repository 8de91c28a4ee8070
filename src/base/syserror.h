// SysError: errors of system calls as values.
//
// Each errno value has exactly one Error, created on first use, so a caller
// can recognise a cause through any number of wrapping layers with
// Is(err, SysError(EPERM)). The text is the C library's description in
// lower case ("operation not permitted"). Thread-safe.
#pragma once

#include "base/error.h"

namespace pixtrand::base {

// The error value of errno e.
Error SysError(int e);
// The error value of the current errno.
Error LastSysError();

}  // namespace pixtrand::base
