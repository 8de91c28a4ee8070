#include "pkg/c/v.h"
#include "pkg/a/w.h"
