#pragma once
#include "pkg/c/v.h"
#include <vector>
#include "other/pkg/a/x.h"
