"""Adapter records of the platform."""

from typing import Any, Dict, List, Optional

from pydantic import BaseModel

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
