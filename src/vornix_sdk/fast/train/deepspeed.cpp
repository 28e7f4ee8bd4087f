// vornix_sdk.fast.train.deepspeed: the DeepSpeed training configuration
// `deepspeed1`, parsed once from its JSON text when the module loads.  Every
// importer shares the one mapping; the "auto" values are left to the trainer
// that consumes it.
#include "vornix/glue.hpp"

namespace {

// AdamW with WarmupDecayLR, ZeRO stage 1 with overlapped communication, float16
// loss scaling from 2**16.
constexpr const char *deepspeed1_text = R"(
{
    "bf16": {
        "enabled": "auto"
    },
    "fp16": {
        "enabled": "auto",
        "loss_scale": 0,
        "loss_scale_window": 1000,
        "initial_scale_power": 16,
        "hysteresis": 2,
        "min_loss_scale": 1
    },
    "optimizer": {
        "type": "AdamW",
        "params": {
            "lr": "auto",
            "weight_decay": "auto",
            "torch_adam": true,
            "adam_w_mode": true
        }
    },
    "scheduler": {
        "type": "WarmupDecayLR",
        "params": {
            "warmup_min_lr": "auto",
            "warmup_max_lr": "auto",
            "warmup_num_steps": "auto",
            "total_num_steps": "auto"
        }
    },
    "zero_optimization": {
        "stage": 1,
        "allgather_partitions": true,
        "allgather_bucket_size": 2e8,
        "overlap_comm": true,
        "reduce_scatter": false,
        "reduce_bucket_size": "auto",
        "contiguous_gradients": true
    },
    "gradient_accumulation_steps": "auto",
    "gradient_clipping": "auto",
    "steps_per_print": 2000,
    "train_batch_size": "auto",
    "train_micro_batch_size_per_gpu": "auto",
    "wall_clock_breakdown": false
}
)";

}  // namespace

GLUE_MODULE(deepspeed, m) {
    m.attr("loads") = glue::import_from("json", "loads");
    m.attr("deepspeed1") = m.attr("loads")(pybind11::str(deepspeed1_text).attr("strip")());
}
