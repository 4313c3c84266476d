#pragma once
// The result type lives in base/ (below platform); this name stays valid.
#include "base/result.hpp"
