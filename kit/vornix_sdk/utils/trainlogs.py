"""Training-time GPU statistics."""

import torch


def log_gpu_utilization(step):
    """One entry per visible CUDA device, keyed by its index: the step and the device's memory figures in bytes.

    Empty when CUDA is not available.
    """
    if not torch.cuda.is_available():
        return {}
    return {
        index: {
            "step": step,
            "memory_allocated": torch.cuda.memory_allocated(index),
            "memory_reserved": torch.cuda.memory_reserved(index),
            "max_memory_allocated": torch.cuda.max_memory_allocated(index),
        }
        for index in range(torch.cuda.device_count())
    }
