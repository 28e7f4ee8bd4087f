/*
 * Builds the four pydantic record classes at module load and then makes their instances quickly
 * for the parser. define() creates the classes in dependency order and stores their pointers in
 * process-wide variables. The factory functions compare the class they are given with those
 * pointers: a match is filled in directly through constructed(), anything else is called like an
 * ordinary Python class. The container factories also hand back the mapping inside the new record,
 * so the caller fills it after construction. Until define() has run the pointers are null, and
 * each factory takes the calling route.
 */
#include "records.hpp"
#include "vornix/calls.hpp"

#include <cmath>
#include <limits>

namespace records {

namespace {

using namespace py::literals;

// Compared by identity only, so a subclass or a replacement with the same fields does not match.
PyObject *own_metric_value = nullptr;  // the classes as defined, kept for the process
PyObject *own_histogram = nullptr;
PyObject *own_model_metrics = nullptr;
PyObject *own_vllm_stats = nullptr;

py::object key_text(py::handle key) {
    if (PyFloat_Check(key.ptr()) && PyFloat_AS_DOUBLE(key.ptr()) == std::numeric_limits<double>::infinity())
        return py::str("+Inf");
    if (PyUnicode_CheckExact(key.ptr())) return py::reinterpret_borrow<py::object>(key);
    return py::str(key);
}

// Histogram.serialize_model: the bucket bounds as texts, then sum and count.
py::dict serialize_histogram(py::object self) {
    py::dict buckets;
    for (py::handle item : self.attr("buckets").attr("items")()) {
        py::object bound = item[py::int_(0)];
        // Keys that end up with the same text collapse: with both infinity and "+Inf" present, the
        // later count wins and keeps the earlier position.
        buckets[key_text(bound)] = item[py::int_(1)];
    }
    py::dict serialized;
    serialized["buckets"] = buckets;
    serialized["sum"] = self.attr("sum");
    serialized["count"] = self.attr("count");
    return serialized;
}

// ModelMetrics.add_metric
void add_metric(py::object self, py::str metric_type, py::str name, py::object value) {
    py::object metrics = self.attr("metrics");
    // The inner dict is made only for the first metric of a type, so earlier metrics of that type
    // survive; a repeated name replaces its metric.
    if (!glue::contains(metrics, metric_type)) metrics[metric_type] = py::dict();
    metrics[metric_type][name] = value;
}

// cls.__new__(cls) with its pydantic state set as validation leaves it.
py::object constructed(py::handle cls, py::dict fields, py::set fields_set) {
    // These objects are made on the first call and reused for each later record.
    static PyObject *empty = PyTuple_New(0);
    static PyObject *dict_name = glue::interned("__dict__");
    static PyObject *extra_name = glue::interned("__pydantic_extra__");
    static PyObject *private_name = glue::interned("__pydantic_private__");
    static PyObject *fields_set_name = glue::interned("__pydantic_fields_set__");
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    // Calling tp_new directly skips __init__, and with it pydantic's validation, so the caller
    // must supply values of the right types.
    py::object record = glue::checked(type->tp_new(type, empty, nullptr));
    // The generic setter goes past BaseModel's own __setattr__, which is meant for fields. All
    // four attributes are needed: pydantic reads them when it compares, copies or dumps a model,
    // and an unset one would raise AttributeError.
    if (PyObject_GenericSetAttr(record.ptr(), dict_name, fields.ptr()) < 0 ||
        PyObject_GenericSetAttr(record.ptr(), extra_name, Py_None) < 0 ||
        PyObject_GenericSetAttr(record.ptr(), private_name, Py_None) < 0 ||
        PyObject_GenericSetAttr(record.ptr(), fields_set_name, fields_set.ptr()) < 0)
        throw py::error_already_set();
    return record;
}

// Each record needs a set of its own, because pydantic adds to it when a field is assigned later.
py::set names(std::initializer_list<PyObject *> interned) {
    py::set result;
    for (PyObject *name : interned)
        if (PySet_Add(result.ptr(), name) < 0) throw py::error_already_set();
    return result;
}

}  // namespace

py::object metric_value(py::handle cls, double value) {
    static PyObject *value_name = glue::interned("value");
    // A class that is not the module's own may validate or convert the value, so it gets an
    // ordinary call.
    if (cls.ptr() != own_metric_value) return cls("value"_a = value);
    py::dict fields;
    fields[value_name] = py::float_(value);
    return constructed(cls, fields, names({value_name}));
}

py::object histogram(py::handle cls, py::dict buckets, double sum, double count) {
    static PyObject *buckets_name = glue::interned("buckets");
    static PyObject *sum_name = glue::interned("sum");
    static PyObject *count_name = glue::interned("count");
    if (cls.ptr() != own_histogram) return cls("buckets"_a = buckets, "sum"_a = sum, "count"_a = count);
    py::dict fields;
    // The dict is stored without a copy, so the caller must not reuse it for another histogram.
    fields[buckets_name] = buckets;
    fields[sum_name] = py::float_(sum);
    fields[count_name] = py::float_(count);
    return constructed(cls, fields, names({buckets_name, sum_name, count_name}));
}

namespace {

// A record built without arguments: its one field holds the new empty mapping of its default factory.
Container defaulted(py::handle cls, PyObject *own, PyObject *field) {
    if (cls.ptr() != own) {
        py::object record = cls();
        // The mapping is read back from the finished record, since only the class knows what it
        // put there.
        return {record, glue::getattr(record, field)};
    }
    py::dict members;
    py::dict fields;
    fields[field] = members;
    // The record's field and the returned members are the same dict, so entries added later show
    // up in the record. The fields-set stays empty even then, so a dump with exclude_unset leaves
    // the field out.
    return {constructed(cls, fields, py::set()), members};
}

}  // namespace

Container model_metrics(py::handle cls) {
    static PyObject *metrics_name = glue::interned("metrics");
    return defaulted(cls, own_model_metrics, metrics_name);
}

Container vllm_stats(py::handle cls) {
    static PyObject *models_name = glue::interned("models");
    return defaulted(cls, own_vllm_stats, models_name);
}

// One replaced class is enough for false, because calling it could run Python code.
bool own_classes(py::handle metric_value, py::handle histogram, py::handle model_metrics, py::handle vllm_stats) {
    return metric_value.ptr() == own_metric_value && histogram.ptr() == own_histogram &&
           model_metrics.ptr() == own_model_metrics && vllm_stats.ptr() == own_vllm_stats;
}

// The annotations hold real class objects, not names to resolve later, so Histogram and
// MetricValue must be finished before ModelMetrics, and ModelMetrics before VLLMStats.
void define(py::module_ &m) {
    py::object base_model = m.attr("BaseModel");
    py::object field = m.attr("Field");
    py::object model_serializer = m.attr("model_serializer");
    py::object float_type = glue::builtin("float"), str_type = glue::builtin("str"), dict_type = glue::builtin("dict");
    py::object module_name = m.attr("__name__");
    py::tuple bases = py::make_tuple(base_model);

    glue::Class metric_value_class(m, "MetricValue", bases, "Single metric value.");
    metric_value_class.attr("__annotations__", py::dict("value"_a = float_type));
    py::object metric_value_type = metric_value_class.finish();

    glue::Class histogram_class(m, "Histogram", bases, "Histogram with buckets, sum and count.");
    // Bucket keys may be float or text, so the "+Inf" form that the serializer writes fits the
    // declared type too.
    histogram_class.attr("__annotations__",
                         py::dict("buckets"_a = dict_type[py::make_tuple(float_type | str_type, float_type)],
                                  "sum"_a = float_type, "count"_a = float_type));
    // pydantic collects its serialiser while it builds the class, so it stands in the class body.
    histogram_class.attr("serialize_model",
                         model_serializer(glue::function(module_name, "serialize_model", "Histogram.serialize_model",
                                                         serialize_histogram, {glue::any("self")},
                                                         "Custom serializer to handle infinity values.", dict_type)));
    py::object histogram_type = histogram_class.finish();

    py::object metric = metric_value_type | histogram_type;
    glue::Class model_metrics_class(m, "ModelMetrics", bases, "Container for metrics specific to a model.");
    model_metrics_class.attr("__annotations__",
                             py::dict("metrics"_a = dict_type[py::make_tuple(
                                          str_type, dict_type[py::make_tuple(str_type, metric)])]));
    // A factory gives each instance its own dict; defaulted() copies this effect by making a new
    // one per record.
    model_metrics_class.attr("metrics", field("default_factory"_a = dict_type));
    py::object model_metrics_type = model_metrics_class.finish();
    // pydantic refuses a native callable in the class body (it would take it for
    // a field without annotation), so the operation joins the class afterwards.
    model_metrics_type.attr("add_metric") = glue::function(
        module_name, "add_metric", "ModelMetrics.add_metric", add_metric,
        {glue::any("self"), glue::text("metric_type").annotated(str_type), glue::text("name").annotated(str_type),
         glue::any("value").annotated(metric)},
        "Add a metric of any type to the appropriate category.", py::none());

    glue::Class stats_class(m, "VLLMStats", bases, "Container for vLLM metrics organized by model name.");
    stats_class.attr("__annotations__",
                     py::dict("models"_a = dict_type[py::make_tuple(str_type, model_metrics_type)]));
    stats_class.attr("models", field("default_factory"_a = dict_type));
    py::object stats_type = stats_class.finish();

    // release() gives up ownership without dropping the reference, which keeps the classes alive
    // behind the raw pointers. This comes last, so an error while a class is being built leaves
    // the pointers unchanged.
    own_metric_value = metric_value_type.release().ptr();
    own_histogram = histogram_type.release().ptr();
    own_model_metrics = model_metrics_type.release().ptr();
    own_vllm_stats = stats_type.release().ptr();
}

}  // namespace records
