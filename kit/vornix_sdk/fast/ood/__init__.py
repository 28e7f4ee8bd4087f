"""Stand-in kit package: the shift-detection pipeline.

`OODPipeline` is built from the reference rows of one model and modality and
compares live vectors with them.  The stand-in's statistic is a simple
deterministic one: the distance between the two sets' mean vectors."""

from typing import List

import numpy as np
from pydantic import BaseModel


class ShiftResult(BaseModel):
    """The outcome of one shift test."""

    mean_distance: float
    reference_size: int
    live_size: int


class OODPipeline:
    """A shift test against a list of one-dimensional reference rows."""

    def __init__(self, reference_rows: List[np.ndarray]):
        if not isinstance(reference_rows, list) or not reference_rows:
            raise TypeError("OODPipeline takes a non-empty list of reference rows")
        rows = [np.asarray(row, dtype=np.float64) for row in reference_rows]
        if any(row.ndim != 1 for row in rows):
            raise ValueError("every reference row must be one-dimensional")
        self.reference = np.stack(rows)

    def detect_shift(self, live) -> ShiftResult:
        live = np.asarray(live, dtype=np.float64)
        if live.ndim != 2 or live.shape[1] != self.reference.shape[1]:
            raise ValueError(f"live vectors of shape {live.shape} do not match reference rows of width "
                             f"{self.reference.shape[1]}")
        distance = float(np.linalg.norm(live.mean(axis=0) - self.reference.mean(axis=0)))
        return ShiftResult(mean_distance=distance, reference_size=len(self.reference), live_size=len(live))
