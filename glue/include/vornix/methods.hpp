#pragma once
#include "vornix/calls.hpp"  // interned, call_method, unpack
