#include "vornix/main_program.hpp"

namespace glue {

void run_as_main_program(py::handle package_module, void (*module_code)(py::module_ &)) {
    py::module_ main = py::module_::import("sys").attr("modules")["__main__"];
    auto package = py::reinterpret_borrow<py::module_>(package_module);
    init_module(main);
    try_finally([&] { module_code(main); }, [&] { init_module(package); });
}

}  // namespace glue
