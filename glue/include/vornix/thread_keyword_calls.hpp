#pragma once
#include "vornix/thread_calls.hpp"  // guarded_call_kw
