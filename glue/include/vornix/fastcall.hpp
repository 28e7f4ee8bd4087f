#pragma once
#include "vornix/calls.hpp"  // Name, Keywords, getattr, setattr, call_method, call, call_with_keywords
