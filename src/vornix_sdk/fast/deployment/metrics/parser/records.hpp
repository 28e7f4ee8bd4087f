// The metrics records: four pydantic models built through the interpreter as
// their class statements would build them, and the construction the parser
// uses for the many small ones.
#pragma once

#include "vornix/glue.hpp"

namespace records {

namespace py = pybind11;

// Defines MetricValue, Histogram, ModelMetrics and VLLMStats in `m`, in this
// order, on the BaseModel, Field and model_serializer bound in `m`.
void define(py::module_ &m);

// MetricValue(value=value) and Histogram(buckets=..., sum=..., count=...) from
// values that already have the field types.  For the module's own classes the
// record is set up as validation sets it up (same field values, fields-set,
// no extra or private values) without validating again; any other class bound
// under the name is called with the fields as keywords.
py::object metric_value(py::handle cls, double value);
py::object histogram(py::handle cls, py::dict buckets, double sum, double count);

}  // namespace records
