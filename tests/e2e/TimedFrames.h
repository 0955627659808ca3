#pragma once

// TimedFrames lives with the wire library's test helpers; this path is kept
// for the tests that still include it here.
#include "VelmoraWire/testing/TimedFrames.h"
