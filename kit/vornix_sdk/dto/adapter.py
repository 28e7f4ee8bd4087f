"""Adapter records of the platform, and the argument records of an adapter's initialisation and training."""

from typing import Any, Dict, List, Literal, Optional, Union

from pydantic import BaseModel, ConfigDict, Field

from vornix_sdk.dto.resource import VornixMetaState, VornixResourceRef, VornixRevisionState


class AdapterRevision(BaseModel):
    """One published revision of an adapter."""

    id: str
    state: Optional[VornixRevisionState] = None
    fingerprints: Optional[Dict[str, Any]] = None
    dependencies: Optional[List[VornixResourceRef]] = None


class AdapterMeta(BaseModel):
    """An adapter: its state and the id of its latest revision."""

    id: str
    state: Optional[VornixMetaState] = None
    last_revision: Optional[str] = None


# --- Adapter initialisation arguments ---------------------------------------
# The real records carry more fields than these; extra fields are kept and dumped.


class AdapterArgs(BaseModel):
    """The LoRA adapter to train: its target layers, the share of scored layers to keep,
    its rank (a number, or "auto" to have it estimated), its alpha and its dropout."""

    model_config = ConfigDict(extra="allow")

    target_modules: List[str] = Field(default_factory=list)
    layer_selection_percentage: float = 0.25
    rank: Union[int, Literal["auto"]] = "auto"
    alpha: int = 16
    dropout: float = 0.05


class TrainArgs(BaseModel):
    """Training precision ("fp16", "bf16" or anything else for float32) and the base model's
    quantisation in bits (none: not quantised)."""

    model_config = ConfigDict(extra="allow")

    dtype: Optional[str] = "bf16"
    quantization_bits: Optional[int] = 4


class InitArgs(BaseModel):
    """Initialisation settings: how many training examples the layer analysis runs at most."""

    model_config = ConfigDict(extra="allow")

    n_test_samples: int = 100
