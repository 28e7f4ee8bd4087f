// The classes of vornix_sdk.fast.train.callbacks.statistic, each defined in a
// source file of its own and bound, in the module's order, by module.cpp.
#pragma once

#include "vornix/glue.hpp"

namespace statistic {

// StatisticsCollectionCallback, on the module's TrainerCallback.
void define_statistics_callback(pybind11::module_ &m);

// CheckpointAndUploadCallback, the earlier checkpoint callback, on the module's TrainerCallback.
void define_checkpoint_callback(pybind11::module_ &m);

}  // namespace statistic
