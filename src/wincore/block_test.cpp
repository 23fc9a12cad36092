#include <gtest/gtest.h>

#include "wincore/block.hpp"

using namespace ovrin::wincore;
