// Reading the preprocessor part of a recipe directory ("preprocessor/code.py"
// and "preprocessor/meta.json"), shared by the dataset and feedprep modules.
// Both modules bind `os` and `json` as module globals.
#pragma once

#include "vornix/glue.hpp"

namespace recipe {

namespace py = pybind11;

// Opens `path` in text mode with the interpreter's default encoding, hands the
// file to `use` and closes it as soon as `use` returns or fails.
template <class F>
py::object with_open_file(py::handle path, F use) {
    return glue::with_file(glue::import("builtins").attr("open")(path, "r"), use);
}

struct PreprocessorFiles {
    py::object source_code;  // the whole text of "code.py"
    py::object meta;         // "meta.json" as parsed by json.load
};

inline PreprocessorFiles read_preprocessor_files(py::handle recipe_path) {
    py::object join = glue::global("os").attr("path").attr("join");
    py::object code_path = join(recipe_path, "preprocessor", "code.py");
    py::object meta_path = join(recipe_path, "preprocessor", "meta.json");
    py::object source_code = with_open_file(code_path, [](py::object file) { return file.attr("read")(); });
    py::object meta = with_open_file(meta_path, [](py::object file) { return glue::global("json").attr("load")(file); });
    return {source_code, meta};
}

}  // namespace recipe
