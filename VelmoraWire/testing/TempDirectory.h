#pragma once

// TempDirectory lives with the platform's test helpers; this path is kept
// for the tests that still include it here.
#include "platform/testing/TempDirectory.h"
