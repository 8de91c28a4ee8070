#include "pkg/a/x.h"
