// The headers of every test binary, compiled once: the standard set plus
// GoogleTest and GoogleMock.
#pragma once

#include "cmake/pch_std.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
