// vornix_sdk.fast.train.callbacks.statistic: the trainer callback that records
// training, evaluation and GPU statistics into self-thinning buffers and drives
// the training progress display.
//
// Every name the classes use is a module global, looked up when it is used.
#include "vornix_sdk/fast/train/callbacks/statistic/classes.hpp"

GLUE_MODULE(statistic, m) {
    for (const char *name : {"TrainerCallback", "TrainerState", "TrainerControl", "TrainingArguments"})
        m.attr(name) = glue::import_from("transformers", name);
    m.attr("Console") = glue::import_from("rich.console", "Console");
    m.attr("Panel") = glue::import_from("rich.panel", "Panel");
    for (const char *name : {"ProgressWrapper", "CustomLossColumn"})
        m.attr(name) = glue::import_from("vornix_sdk.fast.progress", name);
    for (const char *name : {"SpinnerColumn", "TextColumn", "TimeElapsedColumn", "TimeRemainingColumn", "BarColumn",
                             "TaskProgressColumn"})
        m.attr(name) = glue::import_from("rich.progress", name);
    m.attr("AdaptiveLogBuffer") = glue::import_from("vornix_sdk.fast.train.stepthin", "AdaptiveLogBuffer");
    m.attr("defaultdict") = glue::import_from("collections", "defaultdict");
    m.attr("datetime") = glue::import_from("datetime", "datetime");
    m.attr("timezone") = glue::import_from("datetime", "timezone");
    m.attr("log_gpu_utilization") = glue::import_from("vornix_sdk.utils.trainlogs", "log_gpu_utilization");
    m.attr("Dict") = glue::import_from("typing", "Dict");
    m.attr("Any") = glue::import_from("typing", "Any");
    m.attr("math") = glue::import("math");

    // What the checkpoint callback of this module publishes with.
    for (const char *name : {"AdapterMeta", "AdapterRevision"})
        m.attr(name) = glue::import_from("vornix_sdk.dto.adapter", name);
    for (const char *name : {"VornixMetaState", "VornixRevisionState", "VornixResourceRef"})
        m.attr(name) = glue::import_from("vornix_sdk.dto.resource", name);
    m.attr("glob") = glue::import_from("glob", "glob");
    m.attr("os") = glue::import("os");
    m.attr("pd") = glue::import("pandas");
    m.attr("json") = glue::import("json");

    statistic::define_statistics_callback(m);
    statistic::define_checkpoint_callback(m);
}
