"""Records of an evaluation run."""

from typing import Optional

from pydantic import BaseModel


class EvalArgs(BaseModel):
    """How an adapter is evaluated: batching, precision, beam count, quantisation,
    how many test samples at most, and how many tokens a prediction may have."""

    batch_size: int = 8
    accumulation_steps: Optional[int] = None
    dtype: Optional[str] = None  # "fp16", "bf16", anything else: single precision
    num_beams: int = 1
    quantization_bits: Optional[int] = None  # none: no quantisation
    max_samples: Optional[int] = 1000  # none: the whole test split
    max_new_tokens: Optional[int] = None  # none: the runner's own limit
