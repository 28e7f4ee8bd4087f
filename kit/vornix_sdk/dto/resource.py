"""References between platform resources and their life-cycle states."""

from enum import Enum
from typing import Optional

from pydantic import BaseModel


class VornixMetaState(str, Enum):
    """State of a resource record as a whole (an adapter, say)."""

    PENDING = "pending"
    READY = "ready"
    FAILED = "failed"


class VornixRevisionState(str, Enum):
    """State of one revision of a resource."""

    PENDING = "pending"
    READY = "ready"
    FAILED = "failed"


class VornixResourceRef(BaseModel):
    """A reference to another platform resource: its id, revision and kind ("recipe", say)."""

    id: str
    revision: Optional[str] = None
    type: Optional[str] = None
