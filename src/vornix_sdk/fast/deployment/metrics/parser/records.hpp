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

// ModelMetrics() and VLLMStats(), with the empty mapping each holds (`metrics`,
// `models`) for the caller to fill in place.  Set up directly for the module's
// own classes, as the default factory leaves them (fields-set empty); any other
// class bound under the name is called.
struct Container {
    py::object record;
    py::object members;
};
Container model_metrics(py::handle cls);
Container vllm_stats(py::handle cls);

// Whether each class is the one the module defined under its name: then
// making records runs no Python code.
bool own_classes(py::handle metric_value, py::handle histogram, py::handle model_metrics, py::handle vllm_stats);

}  // namespace records
