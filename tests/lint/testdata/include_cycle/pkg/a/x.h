#pragma once
#include "pkg/b/y.h"
#include "pkg/a/w.h"
