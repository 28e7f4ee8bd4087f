"""Deployment records of the platform: the deployment, its creation, the
serving arguments, and the per-instance update of a serving process."""

from typing import Any, Dict, List, Optional

from pydantic import BaseModel, ConfigDict, field_serializer


class Deployment(BaseModel):
    """A deployment record."""

    id: str
    name: str


class DeploymentInit(BaseModel):
    """What creates a deployment record."""

    name: str


class DeploymentArgs(BaseModel):
    """The inference server's serving arguments: its local port and its share of GPU memory."""

    port: int
    max_memory_utilization: float = 0.9


class DeploymentCombinedUpdate(BaseModel):
    """One update of a serving instance: the scraped metrics, the shift results
    and the deployment structure.

    `metrics` is the metrics record itself (a `VLLMStats`), kept as given and
    dumped through its own serialisers; the collector adds default counters to
    it as plain {"value": ...} mappings, which dump as its metric values do."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    metrics: Any
    shift_detection: Optional[Dict[str, Dict[str, Dict[str, Any]]]] = None
    deployment_structure: List[Any]

    @field_serializer("metrics")
    def _dump_metrics(self, metrics, info):
        if isinstance(metrics, BaseModel):
            return metrics.model_dump(mode=info.mode, warnings=False)
        return metrics
