// vornix_sdk.fast.train.feedprep: runs the loading steps of a recipe and a raw
// dataset (preprocessor compiled, dataset loaded by the general loader of
// Hugging Face Datasets) and reports failure by raising.
#include "recipe_files.hpp"

namespace py = pybind11;
using namespace py::literals;

namespace {

void get_data_loaders(py::object dataset_path, py::object recipe_path) {
    recipe::PreprocessorFiles files = recipe::read_preprocessor_files(recipe_path);
    py::object fn_name = files.meta["fn_name"];
    glue::global("load_code_from_string")("source_code"_a = files.source_code, "function_name"_a = fn_name);
    glue::global("load_dataset")(dataset_path);
}

}  // namespace

GLUE_MODULE(feedprep, m) {
    m.attr("os") = glue::import("os");
    m.attr("json") = glue::import("json");
    m.attr("load_code_from_string") = glue::import_from("vornix_sdk.fast.inspect", "load_code_from_string");
    m.attr("load_dataset") = glue::import_from("datasets", "load_dataset");

    glue::def(m, "get_data_loaders", get_data_loaders, {glue::any("dataset_path"), glue::any("recipe_path")},
              "Compile the recipe's preprocessor and load the raw dataset; raises when a step fails.");
}
