/*
 * Runs the given module code on the interpreter's existing __main__ module while a ModuleScope for
 * it is alive.
 */
#include "vornix/main_program.hpp"

namespace glue {

void run_as_main_program(void (*module_code)(py::module_ &)) {
    py::module_ main = py::module_::import("sys").attr("modules")["__main__"];
    ModuleScope scope(main);
    module_code(main);
}

}  // namespace glue
